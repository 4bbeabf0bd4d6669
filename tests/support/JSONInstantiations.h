#pragma once

// The JSON library's document classes and its parser and writer, which almost
// every test program uses, are instantiated once, in JSONInstantiations.cpp at
// the product's optimisation, rather than in each test program at -O0: the
// test programs compile faster, and a test that reads or writes many
// documents runs the optimised code. The test programs' precompiled header
// carries these declarations; a file compiled without it instantiates the
// classes itself, as it would anyway.

#include <nlohmann/json.hpp>

#include <string>

// std::string's members too. In C++20 the standard library leaves them to each
// unit, and a link keeps the first copy it meets for every caller: without
// this, the product's code under test ran the test programs' -O0 copies.
extern template class std::basic_string<char>;

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::lexer<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class nlohmann::detail::parser<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class nlohmann::detail::lexer<nlohmann::json,
                                              nlohmann::detail::iterator_input_adapter<const char*>>;
extern template class nlohmann::detail::parser<nlohmann::json,
                                               nlohmann::detail::iterator_input_adapter<const char*>>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
