// The list of the order in which recordings were made, as the card holds it
// (anyone with the card in a PC can change it, a power cut can cut its last
// line): the entries read are exactly the input's lines that name a
// recording of a day folder, in their order, and the list the deletion
// writes back from them reads the same. Its last line, as the naming reads
// it from the list's last bytes: a cut one is the bytes after the last line
// end, one line's at most, naming its day folder, and is the beginning of
// exactly the entries that begin with it. The zones the list tells: one for
// each entry, that of a whole zone line of the input, which reads as it is
// written; a list written back with a zone line where they change reads the
// same entries in the same zones.
#include <cstdint>
#include <string>
#include <vector>

#include "../fuzz_require.h"
#include "record_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<int> zones;
    const std::vector<std::string> entries = record_layout::ParseMadeOrder(text, &zones);
    require(zones.size() == entries.size());
    size_t at = 0, next = 0;
    for (const std::string &e : entries) {
        // Each entry is a whole line of the input, after the one before.
        for (;;) {
            require(at <= text.size());
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            const bool same = text.compare(at, end - at, e) == 0;
            at = end + 1;
            if (same)
                break;
        }
        int day = 0;
        record_layout::RecName r;
        require(e.size() == 31 && e[8] == '/');
        require(record_layout::ParseDay(e.substr(0, 8), &day) && record_layout::ParseRecording(e.substr(9), &r));
        require(record_layout::MadeEntry(e.substr(0, 8), record_layout::RecordingName(r)) == e);
        uint64_t packed = 0;
        require(!record_layout::PackMadeEntry(e, &packed) || record_layout::UnpackMadeEntry(packed) == e);
        next++;
    }
    require(next == entries.size());
    std::string written;
    int told = record_layout::kNoZone;
    for (size_t i = 0; i < entries.size(); i++) {
        if (zones[i] != told) {
            require(zones[i] != record_layout::kNoZone && zones[i] % 60 == 0 &&
                    zones[i] >= -record_layout::kMaxZoneEast && zones[i] <= record_layout::kMaxZoneEast);
            const std::string line = record_layout::MadeZoneLine(zones[i]);
            require(text.find(line + "\n") != std::string::npos);
            written += line + "\n";
            told = zones[i];
        }
        written += entries[i] + "\n";
    }
    std::vector<int> writtenZones;
    require(record_layout::ParseMadeOrder(written, &writtenZones) == entries && writtenZones == zones);
    // Every zone line reads as it is written.
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        int east = 0;
        const std::string line = text.substr(at, end - at);
        if (record_layout::ParseMadeZoneLine(line, &east))
            require(record_layout::MadeZoneLine(east) == line);
        at = end + 1;
    }

    const size_t n = record_layout::kMadeLineBytes;
    const std::string tail = text.size() > n ? text.substr(text.size() - n) : text;
    std::string cut = "unset";
    const bool torn = record_layout::CutLastLine(tail, tail.size() == text.size(), &cut);
    require(torn == (!tail.empty() && tail.back() != '\n'));
    require(cut.size() < n && cut.find('\n') == std::string::npos);
    require(tail.size() >= cut.size() && tail.compare(tail.size() - cut.size(), cut.size(), cut) == 0);
    if (!cut.empty()) {
        const size_t at = text.size() - cut.size();
        require(torn && cut.size() > 8 && cut[8] == '/' && (at == 0 || text[at - 1] == '\n'));
    }
    for (const std::string &e : entries) {
        require(!record_layout::CutBegins(cut, e) || (!cut.empty() && e.compare(0, cut.size(), cut) == 0));
        // Any cut of an entry's line past its day folder begins it.
        for (size_t k = 9; k <= e.size(); k += 11) {
            std::string own;
            require(record_layout::CutLastLine(e.substr(0, k), true, &own) && own == e.substr(0, k));
            require(record_layout::CutBegins(own, e));
        }
    }
    return 0;
}
