// An independent reader of transport streams for the tests: packets by PID,
// continuity counters, PCRs and PES packets reassembled with their
// timestamps, written from ISO/IEC 13818-1 without the muxer's own code.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct TsPesUnit {
    std::vector<uint8_t> bytes; // the PES packet, header included
    int64_t pts = -1, dts = -1;
    bool rai = false;     // random_access_indicator in its first packet
    bool pcr = false;     // its first packet carries a PCR
    size_t firstPacket = 0;
    // The bytes after the PES header.
    std::vector<uint8_t> Payload() const;
};

struct TsPid {
    int packets = 0;
    int ccErrors = 0;
    std::vector<TsPesUnit> pes; // PES PIDs only
    std::vector<std::vector<uint8_t>> sections; // PSI PIDs: each section from table_id
};

struct TsPcr {
    size_t packet;
    int pid;
    int64_t value; // 27 MHz
};

struct TsCheck {
    std::string error; // empty when the stream is well formed
    size_t packets = 0;
    std::map<int, TsPid> pids;
    std::vector<TsPcr> pcrs;
    std::vector<size_t> patPackets; // packet numbers of PAT packets
};

// psiPids: PIDs carrying sections (0 and the PMT PIDs).
TsCheck ParseTs(const std::vector<uint8_t> &ts, const std::vector<int> &psiPids = {0, 0x100});
std::vector<uint8_t> ReadBytes(const std::string &path);
