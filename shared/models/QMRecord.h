#pragma once

// A record's fields, declared once. From one list the record gets its equality, its hash (which
// therefore always agrees with equality), its JSON form with the keys in the listed order, and its
// strict decoding through QMJSONObject, which reads the keys in the same order so that the first
// failure is the one reported.
//
// Declaring a record
// ------------------
// In the record's .cpp (never in a header: the functions below are instantiated there):
//
//   template <>
//   struct QMRecordFields<Rule> {
//       static constexpr auto list = std::tuple{
//           field("path", &Rule::path_),                   // required; compared and hashed
//           field("priority", &Rule::priority_),           // std::optional member: optional key,
//                                                           // left out of the JSON when none
//           field("note", &Rule::note_).notCompared(),     // read and written, not compared
//           field("id", &Rule::id_).notHashed(),           // compared, left out of the hash
//           field("action", &Rule::action_).encodedBy(asRawCode),  // written as its code
//       };
//   };
//
//   bool Rule::operator==(const Rule& other) const { return recordEqual(*this, other); }
//   size_t Rule::hashValue() const { return recordHash(*this); }
//   nlohmann::ordered_json Rule::toJSON() const { return recordToJSON(*this); }
//   Rule Rule::fromJSON(const QMJSONObject& json) { return recordFromJSON(json, Rule()); }
//
// A record with private members befriends its list: `friend struct QMRecordFields<Rule>;`.
// A record that only decodes, only encodes, or has no JSON form at all uses just the functions it
// needs; a field without a key (`field(&Rule::member_)`) takes part in equality and hashing only.
//
// Per-field special cases, each a stateless callable:
//   .comparedBy(equal, hash)  equal(a, b) -> bool and hash(a) -> size_t replace == and QMHasher::add
//   .encodedBy(encode)        encode(value) -> anything JSON takes; for an optional member, the
//                              present value (a none member is still left out)
//   .decodedBy(decode)        decode(json, key) -> the member's type, read through QMJSONObject;
//                              or decode(json, key, record), which sees the fields listed before
//                              it already decoded, for a field whose reading depends on another

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMModelHashing.h"

namespace qm {

// Specialised once per record, in its .cpp, with `static constexpr auto list = std::tuple{...}`.
template <class Record>
struct QMRecordFields;

namespace record {

// The mark of a field that keeps the default behaviour.
struct Default {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class Record, class Member, bool Compared = true, bool Hashed = Compared, class Equal = Default,
          class Hash = Default, class Encode = Default, class Decode = Default>
struct Field {
    using RecordType = Record;
    using MemberType = Member;
    static constexpr bool compared = Compared;
    // A hash may leave out fields that equality compares (equal records still hash equal), never
    // the other way round.
    static constexpr bool hashed = Compared && Hashed;

    std::string_view key;
    Member Record::*member;
    [[no_unique_address]] Equal equal{};
    [[no_unique_address]] Hash hash{};
    [[no_unique_address]] Encode encode{};
    [[no_unique_address]] Decode decode{};

    // Read and written, but not part of what tells one record from another.
    constexpr auto notCompared() const {
        return Field<Record, Member, false, false, Equal, Hash, Encode, Decode>{key,  member, equal,
                                                                                hash, encode, decode};
    }
    // Compared, but left out of the hash.
    constexpr auto notHashed() const {
        return Field<Record, Member, Compared, false, Equal, Hash, Encode, Decode>{key,  member, equal,
                                                                                   hash, encode, decode};
    }
    template <class NewEqual, class NewHash>
    constexpr auto comparedBy(NewEqual newEqual, NewHash newHash) const {
        return Field<Record, Member, Compared, Hashed, NewEqual, NewHash, Encode, Decode>{
            key, member, newEqual, newHash, encode, decode};
    }
    template <class NewEncode>
    constexpr auto encodedBy(NewEncode newEncode) const {
        return Field<Record, Member, Compared, Hashed, Equal, Hash, NewEncode, Decode>{
            key, member, equal, hash, newEncode, decode};
    }
    template <class NewDecode>
    constexpr auto decodedBy(NewDecode newDecode) const {
        return Field<Record, Member, Compared, Hashed, Equal, Hash, Encode, NewDecode>{
            key, member, equal, hash, encode, newDecode};
    }
};

}  // namespace record

// One field: its JSON key and the member that holds it.
template <class Record, class Member>
constexpr record::Field<Record, Member> field(std::string_view key, Member Record::*member) {
    return {key, member};
}

// A field of a record without a JSON form: it takes part in equality and hashing only.
template <class Record, class Member>
constexpr record::Field<Record, Member> field(Member Record::*member) {
    return {{}, member};
}

// An encoder for codes the JSON library is not allowed to write by itself: the raw code.
inline constexpr auto asRawCode = [](auto code) { return rawValue(code); };

namespace record {

template <class Record>
constexpr const auto& fieldsOf() {
    return QMRecordFields<Record>::list;
}

template <class Field, class Record>
bool fieldEqual(const Field& field, const Record& a, const Record& b) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.equal)>, Default>) {
        return a.*field.member == b.*field.member;
    } else {
        return field.equal(a.*field.member, b.*field.member);
    }
}

template <class Field, class Record>
void fieldHash(const Field& field, const Record& record, QMHasher& hasher) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.hash)>, Default>) {
        hasher.add(record.*field.member);
    } else {
        hasher.add(static_cast<std::uint64_t>(field.hash(record.*field.member)));
    }
}

// A value as JSON: a record through its own toJSON, a list element by element, anything else as
// the JSON library converts it (codes through their to_json).
template <class Json, class T>
Json encodeValue(const T& value) {
    if constexpr (requires { value.toJSON(); }) {
        return Json(value.toJSON());
    } else if constexpr (IsVector<T>::value) {
        Json array = Json::array();
        for (const auto& element : value) array.push_back(encodeValue<Json>(element));
        return array;
    } else {
        return Json(value);
    }
}

template <class Json, class Field, class Value>
Json encodeFieldValue(const Field& field, const Value& value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.encode)>, Default>) {
        return encodeValue<Json>(value);
    } else {
        return Json(field.encode(value));
    }
}

template <class Json, class Field, class Record>
void encodeField(const Field& field, const Record& record, Json& object) {
    using Member = typename Field::MemberType;
    const Member& value = record.*field.member;
    if constexpr (IsOptional<Member>::value) {
        if (value) object[std::string(field.key)] = encodeFieldValue<Json>(field, *value);
    } else {
        object[std::string(field.key)] = encodeFieldValue<Json>(field, value);
    }
}

template <class Field, class Record>
void decodeField(const Field& field, const QMJSONObject& json, Record& record) {
    using Member = typename Field::MemberType;
    using Decode = std::remove_cvref_t<decltype(field.decode)>;
    if constexpr (std::is_invocable_v<const Decode&, const QMJSONObject&, std::string_view, const Record&>) {
        record.*field.member = field.decode(json, field.key, std::as_const(record));
    } else if constexpr (!std::is_same_v<Decode, Default>) {
        record.*field.member = field.decode(json, field.key);
    } else if constexpr (IsOptional<Member>::value) {
        record.*field.member = json.optional<typename Member::value_type>(field.key);
    } else {
        record.*field.member = json.required<Member>(field.key);
    }
}

}  // namespace record

// Equality over the compared fields. Fields held inline (numbers, flags, codes) are compared first,
// so that two different records usually part before any text or list is looked at.
template <class Record>
bool recordEqual(const Record& a, const Record& b) {
    return std::apply(
        [&](const auto&... fields) {
            auto inlineFirst = [&](const auto& field, bool inlinePass) {
                using Member = typename std::remove_cvref_t<decltype(field)>::MemberType;
                if constexpr (!std::remove_cvref_t<decltype(field)>::compared) {
                    return true;
                } else {
                    if (inlinePass != std::is_scalar_v<Member>) return true;
                    return record::fieldEqual(field, a, b);
                }
            };
            return (inlineFirst(fields, true) && ...) && (inlineFirst(fields, false) && ...);
        },
        record::fieldsOf<Record>());
}

// The hash of the compared fields not marked notHashed, in the listed order.
template <class Record>
std::size_t recordHash(const Record& value) {
    QMHasher hasher;
    std::apply(
        [&](const auto&... fields) {
            auto add = [&](const auto& field) {
                if constexpr (std::remove_cvref_t<decltype(field)>::hashed)
                    record::fieldHash(field, value, hasher);
            };
            (add(fields), ...);
        },
        record::fieldsOf<Record>());
    return hasher.value();
}

// Every keyed field in the listed order; a none optional is left out.
template <class Json = nlohmann::ordered_json, class Record>
Json recordToJSON(const Record& value) {
    Json object = Json::object();
    std::apply([&](const auto&... fields) { (record::encodeField(fields, value, object), ...); },
               record::fieldsOf<Record>());
    return object;
}

// Fills a blank record (the caller makes it, so private constructors stay private) from the keyed
// fields, in the listed order; the first failure fails the record.
template <class Record>
Record recordFromJSON(const QMJSONObject& json, Record blank) {
    std::apply([&](const auto&... fields) { (record::decodeField(fields, json, blank), ...); },
               record::fieldsOf<Record>());
    return blank;
}

}  // namespace qm
