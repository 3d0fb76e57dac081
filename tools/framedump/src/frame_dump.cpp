/*
 * Copies frames from a stream buffer into a video and an audio file. FrameDump_Run registers a
 * reader and hands it to a Dumper, whose Run polls for frames until a limit, the caller or an
 * error ends it. Take copies each frame out, checks that the copy is whole and decides whether it
 * is written. The files are closed before the counts are handed back and the reader is removed.
 */
#include "frame_dump.h"

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "hi_buf.h"

namespace {

// 3.3 ms between polls, about 12 polls for each 40 ms frame at 25 frames a second.
constexpr useconds_t kPollUs = 3300;

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Opens path for writing; an empty path is no file and no failure.
bool OpenOut(const std::string &path, File *file)
{
    if (path.empty())
        return true;
    file->reset(fopen(path.c_str(), "wb"));
    return *file != nullptr;
}

// Sequence-number continuity of one kind of frame.
struct SeqTrack {
    bool seen = false;
    uint32_t last = 0;
    // True when seq does not follow the last one.
    bool Breaks(uint32_t seq)
    {
        // The first frame never counts as a break; after 7, an 8 follows on and a 9 breaks.
        // Unsigned arithmetic lets 0 follow the largest number.
        bool gap = seen && seq != last + 1;
        seen = true;
        last = seq;
        return gap;
    }
};

// Keeps a reference to the parameters and does not own the reader, so both must outlive it.
class Dumper {
public:
    Dumper(const FrameDumpParam &param, void *reader) : m_param(param), m_reader(reader) {}

    int Open() { return OpenOut(m_param.videoPath, &m_video) && OpenOut(m_param.audioPath, &m_audio) ? 0 : -1; }

    int Run()
    {
        auto start = std::chrono::steady_clock::now();
        int policy = m_param.firstPolicy;
        for (;;) {
            // The limits are checked on idle rounds too, so a stream that delivers nothing still
            // ends at maxMs.
            if (m_param.maxVideoFrames && m_result.videoFrames >= m_param.maxVideoFrames)
                return 0;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            start);
            if (m_param.maxMs && ms.count() >= m_param.maxMs)
                return 0;
            if (m_param.proceed && !m_param.proceed(m_result))
                return 0;
            int type;
            uint8_t *data;
            uint32_t len, seq;
            int ret = VS_BUF_GetFramePtr(m_reader, policy, 0, &type, &data, nullptr, &len, nullptr, &seq,
                                         nullptr, nullptr, 0);
            // Joining on a key frame waits until the ring holds one.
            bool waitJoin = ret == VS_BUF_ERR_READ && policy != POSITION_POLICY_CURRENT;
            if (ret == VS_BUF_ERR_NO_FRAME || waitJoin) {
                m_result.idlePolls++;
                usleep(kPollUs);
                continue;
            }
            if (ret != 0)
                return ret;
            // Only the first frame uses the join policy; keeping it would jump about instead of
            // reading on in order.
            policy = POSITION_POLICY_CURRENT;
            m_result.idlePolls = 0;
            m_result.framesRead++;
            if (Take(type, data, len, seq) != 0)
                return -1;
        }
    }

    // Closes the files; -1 when the last bytes could not be written.
    int Close()
    {
        int ret = 0;
        // release() gives up ownership before fclose, so the destructor does not close the file
        // again. Buffered bytes may reach the disk only here, hence the check.
        for (File *file : {&m_video, &m_audio})
            if (*file && fclose(file->release()) != 0)
                ret = -1;
        return ret;
    }

    const FrameDumpResult &Result() const { return m_result; }

private:
    // Returns -1 only for a failed write; a frame left out is no error.
    int Take(int type, const uint8_t *data, uint32_t len, uint32_t seq)
    {
        bool audio = type == VS_FRAME_AUDIO;
        // Audio and video are numbered apart. Only a video break makes the dump wait for a key
        // frame.
        if ((audio ? m_audioSeq : m_videoSeq).Breaks(seq)) {
            m_result.gaps++;
            m_needKey = m_needKey || !audio;
        }
        // Copy out, then make sure the writer did not overwrite the frame meanwhile.
        m_copy.assign(data, data + len);
        // The check must follow the copy: made earlier, it would miss an overwrite during the
        // copying.
        if (MID_STREAM_Check_OneFrame(m_reader) != 0) {
            m_result.tornFrames++;
            m_needKey = m_needKey || !audio;
            return 0;
        }
        if (audio) {
            if (m_video && m_result.videoFrames == 0)
                return 0;
            m_result.audioFrames++;
            return Write(m_audio.get());
        }
        if (m_needKey && type != VS_FRAME_I) {
            m_result.skippedFrames++;
            return 0;
        }
        m_needKey = false;
        m_result.videoFrames++;
        return Write(m_video.get());
    }

    int Write(FILE *file)
    {
        // Without a file the frame has still been counted, so maxVideoFrames also ends a dump that
        // writes no video.
        if (!file || m_copy.empty())
            return 0;
        return fwrite(m_copy.data(), 1, m_copy.size(), file) == m_copy.size() ? 0 : -1;
    }

    const FrameDumpParam &m_param;
    void *m_reader;
    File m_video, m_audio;
    FrameDumpResult m_result;
    SeqTrack m_videoSeq, m_audioSeq;
    // True from the start, so the video begins with a key frame.
    bool m_needKey = true;
    std::vector<uint8_t> m_copy;
};

} // namespace

int FrameDump_Run(const FrameDumpParam &param, FrameDumpResult *result)
{
    void *reader = nullptr;
    int ret = MID_STREAM_Add_Reader(param.stream, &reader);
    if (ret != 0)
        return ret;
    {
        Dumper dumper(param, reader);
        ret = dumper.Open();
        if (ret == 0)
            ret = dumper.Run();
        // An earlier error wins over a failed close. The counts are handed back after an error
        // too, but not when the reader could not be added.
        if (dumper.Close() != 0 && ret == 0)
            ret = -1;
        if (result)
            *result = dumper.Result();
    }
    MID_STREAM_Del_Reader(reader);
    return ret;
}
