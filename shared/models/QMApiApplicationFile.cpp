/*
 * Decodes server answers that list application files or packages and converts them to the model
 * types. A fast single-pass reader goes first and hands over each file or package once it is
 * complete. If it meets something it does not take, its partial result is dropped and the strict
 * decoder reads the same bytes from the start, so failures are reported only from there. The key
 * tables drive the fast reader, and the choice of wire type fixes the key style.
 */
#include "shared/models/QMApiApplicationFile.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "shared/foundation/QMUTF8.h"
#include "shared/models/QMRecord.h"

namespace qm {

// The two key styles of one set of members, read in the same order.
template <>
struct QMRecordFields<QMApiApplicationFile> {
    using F = QMApiApplicationFile;
    // The position of an entry is also its bit number in the fast reader's record of keys seen, so
    // a new member added here becomes required there without further change. Keep both styles
    // listing the same members.
    static constexpr auto list = std::tuple{
        field("ApplicationFileId", &F::applicationFileId),
        field("FullPath", &F::fullPath),
        field("Hash", &F::hash),
        field("Cert", &F::cert),
        field("ProcessPath", &F::processPath),
        field("ApplicationId", &F::applicationId),
        field("InstalledBy", &F::installedBy),
        field("MinSize", &F::minSize),
        field("MaxSize", &F::maxSize),
        field("TransactionType", &F::transactionType),
        field("RelatedAppFileId", &F::relatedAppFileId),
    };
};

template <>
struct QMRecordFields<QMApiApplicationFileLowercase> {
    using F = QMApiApplicationFileLowercase;
    static constexpr auto list = std::tuple{
        field("applicationFileId", &F::applicationFileId),
        field("fullPath", &F::fullPath),
        field("hash", &F::hash),
        field("cert", &F::cert),
        field("processPath", &F::processPath),
        field("applicationId", &F::applicationId),
        field("installedBy", &F::installedBy),
        field("minSize", &F::minSize),
        field("maxSize", &F::maxSize),
        field("transactionType", &F::transactionType),
        field("relatedAppFileId", &F::relatedAppFileId),
    };
};

template <>
struct QMRecordFields<QMApiApplicationPackage> {
    using P = QMApiApplicationPackage;
    // The order matters: readPackages takes the id, count and file keys by position 0, 1 and 2 and
    // reads a text, an integer and a list for them. Swapping entries would make it read the wrong
    // kind of value.
    static constexpr auto list = std::tuple{
        field("ApplicationId", &P::applicationId),
        field("AppFileCount", &P::appFileCount),
        field("ApplicationFiles", &P::applicationFiles),
    };
};

template <>
struct QMRecordFields<QMApiApplicationPackageLowercase> {
    using P = QMApiApplicationPackageLowercase;
    static constexpr auto list = std::tuple{
        field("applicationId", &P::applicationId),
        field("appFileCount", &P::appFileCount),
        field("applicationFiles", &P::applicationFiles),
    };
};

namespace {

// A reader of the one shape a files answer takes: a list of flat objects whose values are texts
// and whole numbers. It gives up on anything else (an escape other than the short ones, a number
// with a fraction or an exponent, a nested or null value of a field, a missing field, malformed
// text), and the strict decoder then reads the answer: that one alone judges input this reader
// does not expect, and words the failure. What it does read it reads as the strict decoder does:
// keys exactly, the last of a repeated key, unknown keys ignored, integers that fit.
template <class Wire>
class PlainFileListReader {
  public:
    // Keeps pointers into the bytes and copies nothing, so the buffer must outlive the reader. A
    // string_view need not end in a NUL, which is why each read first compares p_ with end_.
    explicit PlainFileListReader(std::string_view bytes)
        : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    // Calls each(wire) for every file of an answer that is a list of files, in order; false as
    // soon as the answer is not plain.
    template <class Each>
    bool readFiles(Each&& each) {
        // One wire record serves all files, so its strings keep their capacity from file to file.
        // It is passed on as const, and the callback has to copy what it keeps. Nothing of the
        // previous file can leak through, because readObject succeeds only when every field was
        // read again.
        Wire wire;
        // The callback may already have run for many files when a later one, or text after the
        // list, makes this return false. The caller must then discard everything it collected.
        return readList([&] {
                   if (!readObject(wire)) return false;
                   each(std::as_const(wire));
                   return true;
               }) &&
               atEnd();
    }

    // Calls each(package) for every package of an answer that is a list of packages, each with
    // its files converted.
    template <class PackageWire, class Each>
    bool readPackages(Each&& each) {
        constexpr auto& packageFields = QMRecordFields<PackageWire>::list;
        const std::string_view idKey = std::get<0>(packageFields).key;
        const std::string_view countKey = std::get<1>(packageFields).key;
        const std::string_view filesKey = std::get<2>(packageFields).key;
        Wire wire;
        std::string applicationId;
        std::int64_t appFileCount = 0;
        std::vector<QMApplicationFile> files;
        return readList([&] {
                   if (!take('{')) return false;
                   // One bit for each required key: 1 for the id, 2 for the count, 4 for the
                   // files. Only the sum 7 completes a package, and a repeated key sets its bit
                   // again without harm.
                   unsigned seen = 0;
                   // The vector was moved from at the end of the previous package, which leaves
                   // its content unspecified, so it is emptied before use.
                   files.clear();
                   skipSpace();
                   // No check for an empty object is needed here: in "{}" the next character is
                   // not a quote, so readString fails. The same happens after a trailing comma.
                   for (;;) {
                       if (!readString(key_)) return false;
                       skipSpace();
                       if (!take(':')) return false;
                       skipSpace();
                       bool read = false;
                       if (key_ == idKey) {
                           read = readString(applicationId);
                           seen |= 1;
                       } else if (key_ == countKey) {
                           read = readInteger(appFileCount);
                           seen |= 2;
                       } else if (key_ == filesKey) {
                           // A repeated file list replaces the earlier one instead of adding to
                           // it, as the last of a repeated key counts.
                           files.clear();
                           // Reading the files overwrites key_ with their keys, so key_ must not
                           // be looked at again after this call until the next key is read.
                           read = readList([&] {
                               if (!readObject(wire)) return false;
                               files.emplace_back(wire);
                               return true;
                           });
                           seen |= 4;
                       } else {
                           read = skipScalar();
                       }
                       if (!read) return false;
                       skipSpace();
                       if (take(',')) {
                           skipSpace();
                           continue;
                       }
                       if (!take('}') || seen != 7) return false;
                       // The file list is moved out, while the id and the count stay behind to be
                       // overwritten by the next package.
                       each(QMApplicationPackage(applicationId, appFileCount, std::move(files)));
                       return true;
                   }
               }) &&
               atEnd();
    }

  private:
    static constexpr auto& fields() { return QMRecordFields<Wire>::list; }
    static constexpr std::size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(fields())>>;
    // With the 11 fields of a file this is (1 << 11) - 1 = 2047. The mask has 32 bits, so a record
    // must stay below 32 fields.
    static constexpr std::uint32_t kAllFields = (std::uint32_t{1} << kFieldCount) - 1;

    // "[", the elements that readElement reads, separated by commas, "]".
    template <class ReadElement>
    bool readList(ReadElement&& readElement) {
        // An empty list succeeds without calling readElement. After a comma another element is
        // required, so "[a,]" fails when readElement meets the bracket. Leading space is skipped
        // here, but space after the closing bracket is left to the caller.
        skipSpace();
        if (!take('[')) return false;
        skipSpace();
        if (take(']')) return true;
        for (;;) {
            if (!readElement()) return false;
            skipSpace();
            if (take(',')) {
                skipSpace();
                continue;
            }
            return take(']');
        }
    }

    bool readObject(Wire& wire) {
        if (!take('{')) return false;
        std::uint32_t seen = 0;
        skipSpace();
        if (take('}')) return false;  // no fields at all
        for (;;) {
            if (!readString(key_)) return false;
            skipSpace();
            if (!take(':')) return false;
            skipSpace();
            // The result is an index from 0 up or one of two negative codes. An unknown key is
            // passed over without a bit, while fullPath, at index 1, sets bit value 2.
            const int matched = readMember(wire);
            if (matched == kNotPlain) return false;
            if (matched >= 0) seen |= std::uint32_t{1} << matched;
            skipSpace();
            if (take(',')) {
                skipSpace();
                continue;
            }
            return take('}') && seen == kAllFields;
        }
    }

    static constexpr int kNotPlain = -2;
    static constexpr int kUnknownKey = -1;

    // Reads the value of key_ into its member: the member's index, kUnknownKey for a key the
    // record does not have, kNotPlain when the value is not what the member takes.
    int readMember(Wire& wire) {
        int result = kUnknownKey;
        int index = 0;
        // Tries the fields in order. The first match reads the value and changes result, which
        // stops further comparisons while index keeps counting. A failed read gives kNotPlain,
        // which also differs from kUnknownKey, so the value is never read a second time by another
        // field or by skipScalar.
        std::apply(
            [&](const auto&... field) {
                ((result == kUnknownKey && field.key == key_ ? (result = readField(wire, field, index)) : 0,
                  ++index),
                 ...);
            },
            fields());
        if (result == kUnknownKey && !skipScalar()) return kNotPlain;
        return result;
    }

    template <class Field>
    int readField(Wire& wire, const Field& field, int index) {
        using Member = typename Field::MemberType;
        auto& member = wire.*field.member;
        // The branch is chosen at compile time by the exact member type. Whatever is neither a
        // text nor a 64-bit integer is taken for an enum written as a number, so a member of
        // another kind would need its own branch.
        if constexpr (std::is_same_v<Member, std::string>) {
            return readString(member) ? index : kNotPlain;
        } else if constexpr (std::is_same_v<Member, std::int64_t>) {
            return readInteger(member) ? index : kNotPlain;
        } else {
            std::int64_t code = 0;
            if (!readInteger(code)) return kNotPlain;
            const auto decoded = decodedFromRawValue<Member>(code);
            // A code that does not decode is no failure yet; the strict decoder decides what
            // becomes of it.
            if (!decoded) return kNotPlain;
            member = *decoded;
            return index;
        }
    }

    bool readString(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        bool beyondASCII = false;
        for (;;) {
            // Copies whole runs between escapes instead of single characters. Each round ends at a
            // quote, a backslash, a control character or the end of the input.
            const char* q = p_;
            while (q < end_) {
                // Where char is signed, bytes from 0x80 up would be negative and pass for control
                // characters without this cast.
                const auto c = static_cast<unsigned char>(*q);
                if (c == '"' || c == '\\' || c < 0x20) break;
                beyondASCII |= c >= 0x80;
                ++q;
            }
            out.append(p_, q);
            p_ = q;
            if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_ == '"') {
                ++p_;
                // Pure ASCII needs no further check. Otherwise the finished text must be valid
                // UTF-8; the escapes decoded below add only ASCII, so they cannot repair or hide a
                // broken sequence.
                return !beyondASCII || isValidUTF8(out);
            }
            // A backslash: the short escapes only.
            if (++p_ == end_) return false;
            switch (*p_++) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                default:
                    return false;
            }
        }
    }

    // A JSON integer without fraction or exponent that fits 64 bits.
    bool readInteger(std::int64_t& out) {
        const char* const start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ == end_ || !isDigit(*p_)) return false;
        // A zero must stand alone: for "017" the scan stops after the 0, and the digit that
        // follows is refused below. The grammar is checked by hand because from_chars would accept
        // 017 as 17.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && isDigit(*p_)) ++p_;
        }
        // Numbers such as 17.0 or 1e2 are given up rather than judged, since the strict decoder
        // accepts them for integer fields.
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || isDigit(*p_))) return false;
        // The scanned range includes the minus sign. 9223372036854775808 is one too large and
        // gives an out-of-range error, while -9223372036854775808 still fits.
        const auto [stop, error] = std::from_chars(start, p_, out);
        return error == std::errc() && stop == p_;
    }

    bool skipScalar() {
        if (p_ == end_) return false;
        switch (*p_) {
            case '"':
                // Even an ignored text is read in full, because a bad escape or invalid UTF-8
                // inside it must still stop the fast path.
                return readString(scratch_);
            case 't':
                return takeWord("true");
            case 'f':
                return takeWord("false");
            case 'n':
                return takeWord("null");
            default: {
                std::int64_t ignored = 0;
                // An object or a list starts with no digit and so fails here, as does a number
                // like 2.5. Unknown keys with such values are therefore left to the strict
                // decoder.
                return readInteger(ignored);
            }
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool takeWord(std::string_view word) {
        // The length is compared first so that the view never reaches past the end. A word with a
        // tail, such as "truex", passes here and fails at the comma or brace the caller expects
        // next.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }
    bool atEnd() {
        skipSpace();
        return p_ == end_;
    }

    // Moves only forward and never past end_. There is no way back to an earlier position, so a
    // failed read ends the use of the reader.
    const char* p_;
    const char* const end_;
    std::string key_;
    std::string scratch_;
};

}  // namespace

std::vector<QMApplicationFile> decodeApplicationFilesAnswer(std::string_view bytes) {
    {
        std::vector<QMApplicationFile> files;
        // At most one file per opening brace.
        files.reserve(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '{')));
        PlainFileListReader<QMApiApplicationFileLowercase> reader(bytes);
        if (reader.readFiles([&](const QMApiApplicationFileLowercase& wire) { files.emplace_back(wire); }))
            return files;
    }
    // Reached only after the block above has freed its partial list. This starts again at the
    // first byte and either yields the whole list or throws.
    const auto wire = decodeWithFullErrorDescription<std::vector<QMApiApplicationFileLowercase>>(bytes);
    std::vector<QMApplicationFile> files;
    files.reserve(wire.size());
    for (const auto& file : wire) files.emplace_back(file);
    return files;
}

namespace {

template <class PackageWire, class FileWire>
std::vector<QMApplicationPackage> decodePackages(std::string_view bytes) {
    {
        std::vector<QMApplicationPackage> packages;
        PlainFileListReader<FileWire> reader(bytes);
        // FileWire has to be the element type of PackageWire's file list, or the two paths would
        // expect different keys. The word template is needed because the type of reader depends on
        // a template parameter.
        if (reader.template readPackages<PackageWire>(
                [&](QMApplicationPackage package) { packages.push_back(std::move(package)); }))
            return packages;
    }
    std::vector<QMApplicationPackage> packages;
    for (const auto& package : decodeWithFullErrorDescription<std::vector<PackageWire>>(bytes))
        packages.emplace_back(package);
    return packages;
}

}  // namespace

std::vector<QMApplicationPackage> decodeApplicationPackagesAnswer(std::string_view bytes, bool pascalCase) {
    // Exactly one style is tried. A camelCase answer read with pascalCase set fails for want of
    // its keys instead of being tried in the other style.
    return pascalCase
               ? decodePackages<QMApiApplicationPackage, QMApiApplicationFile>(bytes)
               : decodePackages<QMApiApplicationPackageLowercase, QMApiApplicationFileLowercase>(bytes);
}

QMApiApplicationFile QMApiApplicationFile::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApiApplicationFile());
}

QMApiApplicationFileLowercase QMApiApplicationFileLowercase::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApiApplicationFileLowercase());
}

QMApiApplicationPackage QMApiApplicationPackage::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApiApplicationPackage());
}

QMApiApplicationPackageLowercase QMApiApplicationPackageLowercase::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApiApplicationPackageLowercase());
}

}  // namespace qm
