#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// Property lists built byte by byte, shared by the tests of every reader and
// by the fuzzers' seed writers, so that both start from the same damage.
// Header only, so that a seed writer needs no test library.
namespace qm::test::plistfixture {

// Big-endian bytes of `value`, `width` bytes wide.
inline std::string bigEndian(uint64_t value, size_t width) {
    std::string bytes(width, '\0');
    for (size_t i = 0; i < width; ++i) bytes[width - 1 - i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// A binary property list of the given encoded objects, the first one the
// root; references inside the objects are `referenceSize` bytes wide.
inline std::string binary(const std::vector<std::string>& objects, size_t referenceSize) {
    std::string bytes = "bplist00";
    std::vector<uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(bytes.size());
        bytes += object;
    }
    const uint64_t tableOffset = bytes.size();
    const size_t offsetSize = tableOffset <= 0xFF         ? 1
                              : tableOffset <= 0xFFFF     ? 2
                              : tableOffset <= 0xFFFFFFFF ? 4
                                                          : 8;
    for (const uint64_t offset : offsets) bytes += bigEndian(offset, offsetSize);
    bytes += std::string(6, '\0');
    bytes.push_back(static_cast<char>(offsetSize));
    bytes.push_back(static_cast<char>(referenceSize));
    bytes += bigEndian(objects.size(), 8);
    bytes += bigEndian(0, 8);
    bytes += bigEndian(tableOffset, 8);
    return bytes;
}

// The marker of an object of `kind` (high nibble) holding `count` items,
// with the count after it when it does not fit in the marker.
inline std::string marker(uint8_t kind, uint64_t count) {
    if (count < 15) return std::string(1, static_cast<char>(kind << 4 | count));
    return std::string(1, static_cast<char>(kind << 4 | 0x0F)) + "\x13" + bigEndian(count, 8);
}

// {"k": "\u0000"}: 51 bytes, the value a UTF-16 text holding only U+0000.
inline std::string textHoldingNul() {
    return binary({marker(0xD, 1) + bigEndian(1, 1) + bigEndian(2, 1), marker(0x5, 1) + "k",
                   marker(0x6, 1) + std::string(2, '\0')},
                  1);
}

// {"a\0b": "v"}: a key holding a NUL.
inline std::string keyHoldingNul() {
    return binary({marker(0xD, 1) + bigEndian(1, 1) + bigEndian(2, 1),
                   marker(0x5, 3) + std::string("a\0b", 3), marker(0x5, 1) + "v"},
                  1);
}

// {"CFBundleExecutable": <text>} in binary form, the text written as it is
// (ASCII object).
inline std::string binaryInfoPlist(const std::string& executable) {
    return binary({marker(0xD, 1) + bigEndian(1, 1) + bigEndian(2, 1), marker(0x5, 18) + "CFBundleExecutable",
                   marker(0x5, executable.size()) + executable},
                  1);
}

// A dictionary {"k": [[[…]]]} with `levels` arrays nested inside each other.
inline std::string nestedBinary(size_t levels) {
    std::vector<std::string> objects{marker(0xD, 1) + bigEndian(1, 4) + bigEndian(2, 4),
                                     marker(0x5, 1) + "k"};
    for (size_t level = 0; level < levels; ++level) {
        const bool innermost = level + 1 == levels;
        objects.push_back(innermost ? marker(0xA, 0) : marker(0xA, 1) + bigEndian(objects.size() + 1, 4));
    }
    return binary(objects, 4);
}

// The same nesting as an XML property list.
inline std::string nestedXml(size_t levels) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>k</key>";
    text.reserve(text.size() + levels * 15 + 32);
    for (size_t level = 0; level < levels; ++level) text += "<array>";
    for (size_t level = 0; level < levels; ++level) text += "</array>";
    return text + "</dict></plist>\n";
}

// {"k": A0} where each array Ai holds Ai+1 twice: a few hundred bytes that
// stand for 2^levels arrays once every reference is followed.
inline std::string sharedReferencesBinary(size_t levels) {
    std::vector<std::string> objects{marker(0xD, 1) + bigEndian(1, 2) + bigEndian(2, 2),
                                     marker(0x5, 1) + "k"};
    for (size_t level = 0; level < levels; ++level) {
        const uint64_t next = objects.size() + 1;
        objects.push_back(level + 1 == levels ? marker(0xA, 0)
                                              : marker(0xA, 2) + bigEndian(next, 2) + bigEndian(next, 2));
    }
    return binary(objects, 2);
}

// An array that holds itself.
inline std::string cyclicBinary() {
    return binary({marker(0xD, 1) + bigEndian(1, 1) + bigEndian(2, 1), marker(0x5, 1) + "k",
                   marker(0xA, 1) + bigEndian(2, 1)},
                  1);
}

// {"when": <date>} with the date given as its XML text.
inline std::string xmlWithDate(const std::string& date) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>when</key><date>" +
           date + "</date></dict></plist>\n";
}

// {"when": <date>} in binary form, the date given as seconds since 2001.
inline std::string binaryWithDate(double secondsSince2001) {
    uint64_t bits = 0;
    static_assert(sizeof bits == sizeof secondsSince2001);
    std::memcpy(&bits, &secondsSince2001, sizeof bits);
    return binary({marker(0xD, 1) + bigEndian(1, 1) + bigEndian(2, 1), marker(0x5, 4) + "when",
                   std::string("\x33") + bigEndian(bits, 8)},
                  1);
}

// An XML information list naming its executable, with version texts.
inline std::string xmlInfoPlist(const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.example.app</string>"
           "<key>CFBundleExecutable</key><string>" +
           executable +
           "</string><key>CFBundleShortVersionString</key><string>3.2.1</string>"
           "<key>CFBundleVersion</key><string>45</string>"
           "<key>Items</key><array><integer>1</integer><real>0.5</real><true/><data>AAH+</data></array>"
           "</dict></plist>\n";
}

// An XML information list of exactly `size` bytes naming its executable,
// whose one more string, "Filler", is `unit` (an entity, say) over and over,
// then as many 'x' as make up the size.
inline std::string xmlInfoPlistOfSize(const std::string& executable, size_t size, const std::string& unit) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleExecutable</key><string>" +
        executable + "</string><key>Filler</key><string>";
    const std::string tail = "</string></dict></plist>\n";
    std::string bytes = head;
    bytes.reserve(size);
    while (bytes.size() + unit.size() + tail.size() <= size) bytes += unit;
    bytes.append(size - bytes.size() - tail.size(), 'x');
    return bytes + tail;
}

// The hash the property-list library files a dictionary's keys under
// (djb2); its table is indexed by the low 12 bits.
inline uint32_t libraryKeyHash(const std::string& key) {
    uint32_t hash = 5381;
    for (const char c : key) hash = hash * 33 + static_cast<unsigned char>(c);
    return hash;
}

// An XML information list of about `size` bytes (never more) naming its
// executable, then as many entries <key>…</key><true/> as fit, the key of the
// i-th made by `keyOf(i)`.
template <typename KeyOf>
std::string xmlInfoPlistOfKeys(const std::string& executable, size_t size, KeyOf keyOf) {
    std::string bytes =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleExecutable</key><string>" +
        executable + "</string>";
    const std::string tail = "</dict></plist>\n";
    bytes.reserve(size);
    for (size_t i = 0;; ++i) {
        const std::string entry = "<key>" + keyOf(i) + "</key><true/>";
        if (bytes.size() + entry.size() + tail.size() > size) break;
        bytes += entry;
    }
    return bytes + tail;
}

inline constexpr char kKeyCharacters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Distinct 6-character keys, in order.
inline std::string plainKey(size_t index) {
    std::string key(6, '0');
    for (size_t i = 0; i < 6; ++i, index /= 62) key[5 - i] = kKeyCharacters[index % 62];
    return key;
}

// Distinct 6-character keys whose library hashes share their low 12 bits:
// each takes a 4-character prefix in turn and the last two characters that
// bring the hash to the one bucket.
class OneBucketKeys {
  public:
    std::string operator()(size_t index) {
        while (keys_.size() <= index) {
            std::string prefix = plainKey(prefix_++).substr(2);
            const uint32_t head = libraryKeyHash(prefix);
            for (const char fifth : std::string_view(kKeyCharacters, 62)) {
                const uint32_t partial = (head * 33 + static_cast<unsigned char>(fifth)) * 33;
                const uint32_t last = (kBucket - partial) & 0xFFF;
                if (last < 128 && std::string_view(kKeyCharacters, 62).find(static_cast<char>(last)) !=
                                      std::string_view::npos)
                    keys_.push_back(prefix + fifth + static_cast<char>(last));
            }
        }
        return keys_[index];
    }

  private:
    static constexpr uint32_t kBucket = 0x5A5;
    size_t prefix_ = 0;
    std::vector<std::string> keys_;
};

// Distinct keys of one whole library hash: strings of 11 blocks, each "az",
// "bY" or "c8", which add the same to the hash wherever they stand.
inline std::string oneHashKey(size_t index) {
    static constexpr const char* blocks[] = {"az", "bY", "c8"};
    std::string key;
    for (int i = 0; i < 11; ++i, index /= 3) key += blocks[index % 3];
    return key;
}

// A binary list of about `size` bytes: an array naming one text of
// `textBytes` bytes from every place it has.
inline std::string manyReferencesBinary(size_t size, size_t textBytes) {
    const size_t references = size - textBytes - 64;
    return binary({marker(0xA, references) + std::string(references, '\x01'),
                   marker(0x5, textBytes) + std::string(textBytes, 'x')},
                  1);
}

// A binary list of about `size` bytes of distinct texts of `textBytes` bytes
// each, in one array.
inline std::string plainTextsBinary(size_t size, size_t textBytes) {
    const size_t count = size / (textBytes + 10);
    std::vector<std::string> objects(1);
    objects[0] = marker(0xA, count);
    for (size_t i = 0; i < count; ++i) {
        objects[0] += bigEndian(i + 1, 4);
        std::string text = plainKey(i);
        text.resize(textBytes, 'x');
        objects.push_back(marker(0x5, textBytes) + text);
    }
    return binary(objects, 4);
}

}  // namespace qm::test::plistfixture
