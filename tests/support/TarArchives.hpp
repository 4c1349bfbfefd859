/*
 * Builds tar archives in memory from a list of entries, with gzip compression on request. The
 * small builder functions fill in entries, tarBytes writes each one as a 512-byte header followed
 * by any file content, and tarGz passes the result through gzipped. Names and link targets are
 * copied unchecked, and only their first 100 bytes fit the header.
 */
#pragma once
// Tar archives made by the tests themselves, entry by entry (ustar headers written here), so that a
// test can hold exactly the member it needs: "../" names, absolute names, links in and out, device
// nodes, FIFOs, foreign owners and setuid bits. gzip by zlib.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tazu::test {

struct TarEntry {
    // The values are the type characters themselves, stored unchanged in header byte 156.
    enum Type : char { file = '0', hardLink = '1', symlink = '2', charDevice = '3', directory = '5', fifo = '6' };
    std::string name;
    std::string body;
    Type type = file;
    std::string linkTarget;
    unsigned mode = 0644;
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned devMajor = 0;
    unsigned devMinor = 0;
};

inline TarEntry fileEntry(std::string name, std::string body, unsigned mode = 0644, unsigned owner = 0)
{
    TarEntry entry;
    entry.name = std::move(name);
    entry.body = std::move(body);
    entry.mode = mode;
    entry.uid = entry.gid = owner;
    return entry;
}

inline TarEntry linkEntry(TarEntry::Type type, std::string name, std::string target)
{
    TarEntry entry;
    entry.name = std::move(name);
    entry.type = type;
    entry.linkTarget = std::move(target);
    return entry;
}

inline TarEntry specialEntry(TarEntry::Type type, std::string name, unsigned major = 0, unsigned minor = 0)
{
    TarEntry entry;
    entry.name = std::move(name);
    entry.type = type;
    entry.devMajor = major;
    entry.devMinor = minor;
    return entry;
}

// Zero-padded octal digits filling all but the field's last byte (left NUL).
inline void octal(char* field, std::size_t width, std::uint64_t value)
{
    // Digits are written from the right: 0644 in a field of 8 becomes 0000644 and a NUL. A value
    // needing more than width - 1 digits loses its high ones.
    for (std::size_t i = width - 1; i-- > 0; value >>= 3) {
        field[i] = static_cast<char>('0' + (value & 7));
    }
}

inline std::string tarBytes(const std::vector<TarEntry>& entries)
{
    std::string out;
    for (const auto& entry : entries) {
        char header[512] = {};
        std::memcpy(header, entry.name.data(), std::min<std::size_t>(entry.name.size(), 100));
        octal(header + 100, 8, entry.mode);
        octal(header + 108, 8, entry.uid);
        octal(header + 116, 8, entry.gid);
        // Only a plain file has its body written below, so other types declare size 0; otherwise a
        // reader would take the next header for content.
        octal(header + 124, 12, entry.type == TarEntry::file ? entry.body.size() : 0);
        octal(header + 136, 12, 1700000000);
        header[156] = entry.type;
        std::memcpy(header + 157, entry.linkTarget.data(), std::min<std::size_t>(entry.linkTarget.size(), 100));
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        octal(header + 329, 8, entry.devMajor);
        octal(header + 337, 8, entry.devMinor);
        // The checksum counts its own field as eight spaces, so this comes after all other fields
        // are set.
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : header) {
            sum += c;
        }
        octal(header + 148, 7, sum);
        header[155] = ' ';
        out.append(header, sizeof header);
        if (entry.type == TarEntry::file) {
            out += entry.body;
            // Content fills whole blocks: 700 bytes get 324 of padding, while 512 or 0 get none
            // thanks to the outer remainder.
            out.append((512 - entry.body.size() % 512) % 512, '\0');
        }
    }
    // Two zero blocks mark the end of the archive.
    out.append(1024, '\0');
    return out;
}

inline std::string gzipped(const std::string& bytes)
{
    z_stream stream{};
    // 31 is the window size 15 plus 16, which makes zlib write a gzip header and trailer.
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // Sized for the worst case, so that one deflate call with Z_FINISH can take the whole input.
    std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

inline std::string tarGz(const std::vector<TarEntry>& entries)
{
    return gzipped(tarBytes(entries));
}

} // namespace tazu::test
