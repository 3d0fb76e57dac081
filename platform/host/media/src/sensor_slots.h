// The times of the host sensor's frames.
//
// A sensor exposes a frame every 1/fps s whether or not it is read, stamps
// each with the start of its slot, and keeps only the newest in its buffer.
// So a frame read late within its slot still carries that slot's time, and a
// reader more than a slot late gets the newest slot's frame, the ones before
// it lost. The times stay on the sensor's grid, whole periods apart, however
// late the reader: a frame stamped when a late reader got to it would be
// followed by the next within a few milliseconds, which players take for two
// frames at one time (ffmpeg: "non monotonically increasing dts").
#pragma once
#include <algorithm>
#include <cstdint>

namespace hostmedia {

class SensorSlots {
public:
    // The time (µs, the clock of now) of the frame read at now, at fps
    // frames a second (fps 0: 25). The first frame, and the first at a new
    // rate, begin a grid at now. Read at or after Next(): a frame read
    // earlier is the next slot's, stamped with its time.
    uint64_t Take(uint64_t now, uint32_t fps)
    {
        fps = fps != 0 ? fps : 25;
        if (fps != fps_) {
            fps_ = fps;
            origin_ = now;
            next_ = 0;
        }
        const uint64_t begun = now > origin_ ? (now - origin_) * fps_ / 1000000u : 0;
        const uint64_t slot = std::max(begun, next_);
        next_ = slot + 1;
        return At(slot);
    }
    // When the slot after the frame read last begins (µs); 0 before the first.
    uint64_t Next() const { return fps_ != 0 ? At(next_) : 0; }

private:
    uint64_t At(uint64_t slot) const { return origin_ + slot * 1000000u / fps_; }

    uint64_t origin_ = 0; // where slot 0 of the grid begins
    uint64_t next_ = 0;   // the slot after the frame read last
    uint32_t fps_ = 0;    // 0 before the first frame
};

} // namespace hostmedia
