// OpenCV analysis for real video: MOG2 background subtraction for motion,
// the HOG people detector for persons and a Haar cascade (opencv-data) for
// faces. No vehicle or cycle model is packaged: those are never seen.
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/video/background_segm.hpp>

#include <mutex>

#include "internal.h"

namespace hostdet {
namespace {

const char *const kFaceCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";

Box ToBox(const cv::Rect &r) { return {r.x, r.y, r.x + r.width - 1, r.y + r.height - 1}; }

class OpenCvAnalyzer : public Analyzer {
public:
    OpenCvAnalyzer() : mog_(cv::createBackgroundSubtractorMOG2(300, 25, false))
    {
        hog_.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
        faces_.load(kFaceCascade); // empty (no faces) when opencv-data is missing
    }

    std::vector<Seen> Look(const Picture &pic) override
    {
        std::vector<Seen> seen;
        if (pic.luma == nullptr)
            return seen;
        cv::Mat gray = Wrap(pic);
        // The people model's window is 128 pixels high: a small detection
        // picture is doubled first so that people of 64 pixels are found.
        double up = gray.rows < 480 ? 2.0 : 1.0;
        cv::Mat big = gray;
        if (up > 1.0)
            cv::resize(gray, big, cv::Size(), up, up, cv::INTER_LINEAR);
        std::vector<cv::Rect> people;
        std::vector<double> weights;
        hog_.detectMultiScale(big, people, weights, 0, cv::Size(8, 8), cv::Size(), 1.1, 2);
        for (size_t i = 0; i < people.size(); i++) {
            const cv::Rect &r = people[i];
            cv::Rect inPic(int(r.x / up), int(r.y / up), int(r.width / up), int(r.height / up));
            // Any hit of the model clears the channel's default threshold (0.7).
            float score = 0.7f + 0.29f * std::min(1.0f, std::max(0.0f, float(weights[i])));
            seen.push_back({ROLE_PERSON, ToBox(inPic & cv::Rect(0, 0, gray.cols, gray.rows)), score});
        }
        if (!faces_.empty()) {
            std::vector<cv::Rect> found;
            faces_.detectMultiScale(gray, found, 1.1, 4, 0, cv::Size(24, 24));
            for (const cv::Rect &r : found)
                seen.push_back({ROLE_FACE, ToBox(r), 0.9f});
        }
        return seen;
    }

    // The motion library is called from the motion thread and, for regions,
    // from the detection threads: one model, one caller at a time.
    std::vector<Box> Motion(const Picture &pic) override
    {
        std::vector<Box> blobs;
        if (pic.luma == nullptr)
            return blobs;
        std::lock_guard lock(mutex_);
        cv::Mat mask;
        mog_->apply(Wrap(pic), mask);
        cv::morphologyEx(mask, mask, cv::MORPH_OPEN, cv::Mat(), cv::Point(-1, -1), 1);
        cv::dilate(mask, mask, cv::Mat(), cv::Point(-1, -1), 3);
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        for (const auto &c : contours) {
            cv::Rect r = cv::boundingRect(c);
            if (r.area() >= 16)
                blobs.push_back(ToBox(r));
        }
        return blobs;
    }

private:
    static cv::Mat Wrap(const Picture &pic)
    {
        return cv::Mat(pic.height, pic.width, CV_8UC1, const_cast<uint8_t *>(pic.luma), size_t(pic.stride));
    }

    cv::Ptr<cv::BackgroundSubtractorMOG2> mog_;
    cv::HOGDescriptor hog_;
    cv::CascadeClassifier faces_;
    std::mutex mutex_;
};

} // namespace

std::unique_ptr<Analyzer> MakeOpenCvAnalyzer() { return std::make_unique<OpenCvAnalyzer>(); }

} // namespace hostdet
