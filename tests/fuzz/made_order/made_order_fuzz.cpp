// The list of the order in which recordings were made, as the card holds it
// (anyone with the card in a PC can change it, a power cut can cut its last
// line): the entries read are exactly the input's lines that name a
// recording of a day folder, in their order, and the list the deletion
// writes back from them reads the same.
#include <cstdint>
#include <string>
#include <vector>

#include "../fuzz_require.h"
#include "record_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::vector<std::string> entries = record_layout::ParseMadeOrder(text);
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
    for (const std::string &e : entries)
        written += e + "\n";
    require(record_layout::ParseMadeOrder(written) == entries);
    return 0;
}
