/*
 * Splits a transport stream into 188-byte packets and gathers what each PID carries, so that tests
 * can compare it with what was recorded. ParseTs makes one pass: for each packet it checks the
 * sync byte and the counter, steps over the adaptation field, and then either stores a section or
 * appends the payload to the PID's open PES unit. A unit's timestamps are decoded only once it is
 * complete, when the next one starts or the stream ends. A structural error stops the pass with
 * its text in error, while counter gaps are only counted.
 */
#include "ts_check.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

// Joins a 33-bit time from 3, 8, 7, 8 and 7 bits; the shifts drop the marker bits. The bytes 21 00
// 05 BF 21 (hex) give 2 * 32768 + 191 * 128 + 16 = 90000, one second at 90 kHz.
int64_t Timestamp(const uint8_t *p)
{
    return (int64_t((p[0] >> 1) & 0x07) << 30) | (int64_t(p[1]) << 22) | (int64_t(p[2] >> 1) << 15) |
           (int64_t(p[3]) << 7) | (p[4] >> 1);
}

void FinishPes(TsPesUnit &u)
{
    const auto &b = u.bytes;
    if (b.size() < 9 || b[0] != 0 || b[1] != 0 || b[2] != 1)
        return;
    uint8_t flags = b[7];
    if ((flags & 0x80) && b.size() >= 14)
        u.pts = Timestamp(&b[9]);
    // A DTS follows the PTS only when both flag bits are set, hence the five bytes further on.
    if ((flags & 0xC0) == 0xC0 && b.size() >= 19)
        u.dts = Timestamp(&b[14]);
}

} // namespace

std::vector<uint8_t> TsPesUnit::Payload() const
{
    if (bytes.size() < 9)
        return {};
    // Byte 8 counts the header bytes after the first nine: with a PTS alone it is 5, and the
    // payload starts at 14.
    size_t start = 9 + bytes[8];
    return start <= bytes.size() ? std::vector<uint8_t>(bytes.begin() + long(start), bytes.end())
                                 : std::vector<uint8_t>{};
}

TsCheck ParseTs(const std::vector<uint8_t> &ts, const std::vector<int> &psiPids)
{
    TsCheck out;
    if (ts.size() % 188 != 0) {
        out.error = "size is not a multiple of 188";
        return out;
    }
    std::map<int, int> lastCc;
    for (size_t off = 0; off < ts.size(); off += 188) {
        const uint8_t *p = &ts[off];
        size_t n = out.packets++;
        if (p[0] != 0x47) {
            out.error = "no sync byte in packet " + std::to_string(n);
            return out;
        }
        bool pusi = p[1] & 0x40;
        int pid = ((p[1] & 0x1F) << 8) | p[2];
        int afc = (p[3] >> 4) & 3;
        int cc = p[3] & 0x0F;
        TsPid &s = out.pids[pid];
        s.packets++;
        if (afc & 1) { // payload: the counter steps by one
            auto it = lastCc.find(pid);
            // The four-bit counter wraps from 15 to 0. A PID's first payload packet has nothing to
            // compare with, and a repeated value counts as an error.
            if (it != lastCc.end() && ((it->second + 1) & 0x0F) != cc)
                s.ccErrors++;
            lastCc[pid] = cc;
        }
        size_t pos = 4;
        bool rai = false, hasPcr = false;
        if (afc & 2) {
            size_t len = p[4];
            // After the four header bytes and the length byte 183 bytes remain, and one of them
            // must be left when a payload follows.
            if (len > 183 || (afc == 3 && len > 182)) {
                out.error = "adaptation field too long in packet " + std::to_string(n);
                return out;
            }
            if (len > 0) {
                rai = p[5] & 0x40;
                if (p[5] & 0x10) {
                    hasPcr = true;
                    int64_t base = (int64_t(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
                    int ext = ((p[10] & 1) << 8) | p[11];
                    out.pcrs.push_back({n, pid, base * 300 + ext});
                }
            }
            pos = 5 + len;
        }
        if (!(afc & 1))
            continue;
        const uint8_t *payload = p + pos;
        size_t size = 188 - pos;
        if (std::find(psiPids.begin(), psiPids.end(), pid) != psiPids.end()) {
            if (pusi && size > 1 && size_t(payload[0]) + 1 < size) {
                const uint8_t *sec = payload + 1 + payload[0];
                size_t avail = size - 1 - payload[0];
                // With fewer than three bytes the section length cannot be read, so a value above
                // avail is chosen to reach the error below.
                size_t len = avail >= 3 ? (((sec[1] & 0x0F) << 8) | sec[2]) + 3 : avail + 1;
                if (len > avail) {
                    out.error = "section longer than its packet on PID " + std::to_string(pid);
                    return out;
                }
                s.sections.emplace_back(sec, sec + len);
                if (pid == 0)
                    out.patPackets.push_back(n);
            }
            continue;
        }
        if (pusi) {
            if (!s.pes.empty())
                FinishPes(s.pes.back());
            s.pes.emplace_back();
            s.pes.back().rai = rai;
            s.pes.back().pcr = hasPcr;
            s.pes.back().firstPacket = n;
        }
        // Payload that arrives before the PID's first unit start belongs to no known unit and is
        // dropped.
        if (!s.pes.empty())
            s.pes.back().bytes.insert(s.pes.back().bytes.end(), payload, payload + size);
    }
    for (auto &[pid, s] : out.pids)
        if (!s.pes.empty())
            FinishPes(s.pes.back());
    return out;
}

// A file that cannot be opened yields no bytes, which ParseTs accepts as a stream of zero packets;
// callers have to check the counts as well.
std::vector<uint8_t> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
