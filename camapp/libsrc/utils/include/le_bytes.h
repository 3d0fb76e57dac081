// Little-endian wire records: field access and cursors over a byte buffer.
// Every wire format of the program (P2P messages and packets, LAN protocol,
// remote commands, MP4 and TS boxes that are little-endian) is read and
// written through these, whatever the machine's own byte order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint16_t LeGet16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t LeGet32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t LeGet64(const uint8_t *p) { return uint64_t(LeGet32(p)) | (uint64_t(LeGet32(p + 4)) << 32); }

inline void LePut16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void LePut32(uint8_t *p, uint32_t v)
{
    LePut16(p, uint16_t(v));
    LePut16(p + 2, uint16_t(v >> 16));
}
inline void LePut64(uint8_t *p, uint64_t v)
{
    LePut32(p, uint32_t(v));
    LePut32(p + 4, uint32_t(v >> 32));
}

// Writes fields one after another into a buffer of `size` bytes. A field
// that does not fit is not written, and ok() turns false for good.
class LeWriter {
public:
    LeWriter(uint8_t *out, size_t size) : p_(out), end_(out + size) {}

    LeWriter &u8(uint8_t v)
    {
        if (room(1))
            *p_++ = v;
        return *this;
    }
    LeWriter &u16(uint16_t v)
    {
        if (room(2)) {
            LePut16(p_, v);
            p_ += 2;
        }
        return *this;
    }
    LeWriter &u32(uint32_t v)
    {
        if (room(4)) {
            LePut32(p_, v);
            p_ += 4;
        }
        return *this;
    }
    LeWriter &u64(uint64_t v)
    {
        if (room(8)) {
            LePut64(p_, v);
            p_ += 8;
        }
        return *this;
    }
    LeWriter &bytes(const void *src, size_t n)
    {
        if (room(n)) {
            if (n != 0)
                memcpy(p_, src, n);
            p_ += n;
        }
        return *this;
    }
    LeWriter &zeros(size_t n)
    {
        if (room(n)) {
            memset(p_, 0, n);
            p_ += n;
        }
        return *this;
    }
    // A fixed-size text field of n bytes: the text up to its first NUL (at
    // most n bytes, so not always terminated), zero padded.
    LeWriter &text(const char *s, size_t n)
    {
        size_t len = 0;
        while (s != nullptr && len < n && s[len] != '\0')
            len++;
        if (room(n)) {
            if (len > 0)
                memcpy(p_, s, len);
            memset(p_ + len, 0, n - len);
            p_ += n;
        }
        return *this;
    }

    bool ok() const { return ok_; }
    uint8_t *pos() const { return p_; }
    size_t left() const { return size_t(end_ - p_); }

private:
    bool room(size_t n)
    {
        if (ok_ && n <= left())
            return true;
        ok_ = false;
        return false;
    }
    uint8_t *p_;
    uint8_t *end_;
    bool ok_ = true;
};

// Reads fields one after another from `size` bytes. Reading past the end
// gives 0 (zero-filled bytes, empty text) and turns ok() false for good, so a
// parser checks once after its last field.
class LeReader {
public:
    LeReader(const uint8_t *in, size_t size) : p_(in), end_(in + size) {}

    uint8_t u8() { return room(1) ? *p_++ : 0; }
    uint16_t u16()
    {
        if (!room(2))
            return 0;
        uint16_t v = LeGet16(p_);
        p_ += 2;
        return v;
    }
    uint32_t u32()
    {
        if (!room(4))
            return 0;
        uint32_t v = LeGet32(p_);
        p_ += 4;
        return v;
    }
    uint64_t u64()
    {
        if (!room(8))
            return 0;
        uint64_t v = LeGet64(p_);
        p_ += 8;
        return v;
    }
    // Copies n bytes into dst (zeros when they are not there).
    LeReader &bytes(void *dst, size_t n)
    {
        if (room(n)) {
            if (n != 0)
                memcpy(dst, p_, n);
            p_ += n;
        } else if (n != 0) {
            memset(dst, 0, n);
        }
        return *this;
    }
    LeReader &skip(size_t n)
    {
        if (room(n))
            p_ += n;
        return *this;
    }
    // A fixed-size text field of n bytes into dst (dstSize bytes): always
    // terminated, cut to dstSize - 1.
    LeReader &text(char *dst, size_t dstSize, size_t n)
    {
        if (dstSize == 0)
            return skip(n);
        dst[0] = '\0';
        if (!room(n))
            return *this;
        size_t len = 0;
        while (len < n && len + 1 < dstSize && p_[len] != '\0')
            len++;
        memcpy(dst, p_, len);
        dst[len] = '\0';
        p_ += n;
        return *this;
    }

    bool ok() const { return ok_; }
    const uint8_t *pos() const { return p_; }
    size_t left() const { return size_t(end_ - p_); }

private:
    bool room(size_t n)
    {
        if (ok_ && n <= left())
            return true;
        ok_ = false;
        return false;
    }
    const uint8_t *p_;
    const uint8_t *end_;
    bool ok_ = true;
};
