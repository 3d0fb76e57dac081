// Imaging service: the settings of the video source and their ranges. The
// camera's values come from the program's handlers; a set goes through the
// program's step, which checks, applies and stores it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "onvif_internal.h"

namespace onvifkit {

namespace {

// The two read operations compare the request's token with this one. SetImagingSettings does not:
// it passes the client's token on, and the program's step answers -33 when it refuses the source.
const char kSourceToken[] = "V_SRC_000";

// Six significant digits at most, without trailing zeros: 50 prints as "50", 0.1f as "0.1" and
// 1234567 as "1.23457e+06".
std::string Val(float v)
{
    char b[32];
    snprintf(b, sizeof b, "%g", static_cast<double>(v));
    return b;
}

std::string Range(const char *name, const OnvifRange &r)
{
    return std::string("<tt:") + name + ">" + Tag("tt:Min", Val(r.min)) + Tag("tt:Max", Val(r.max)) + "</tt:" + name +
           ">";
}

// A missing token reads as "" and is refused like a wrong one. The fault is already in c on false,
// so callers just return.
bool CheckSource(OpContext &c)
{
    if (ChildText(c.req->op, "VideoSourceToken") != kSourceToken)
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:NoSource", "no such video source");
    return true;
}

bool GetImagingSettings(OpContext &c)
{
    if (!CheckSource(c))
        return false;
    // A copy, so the handler does not write into the configured settings; a field it leaves alone
    // keeps its configured value.
    OnvifImagingSettings s = g_cfg.imaging;
    // An empty handler slot gives -1, so it ends in this fault too and not in a reply with the
    // configured values.
    if (CallHandler(&OnvifHandlers::GetImagingSettings, &s) != 0)
        return OpFail(c, "env:Receiver", "ter:Action", nullptr, "the imaging settings are not available");
    c.out = "<timg:GetImagingSettingsResponse><timg:ImagingSettings>";
    // A setting whose flag is 0 is left out, not reported as zero. The elements stand in the order
    // of the ONVIF schema, so a new one must go in its place there.
    if (s.has_backlight)
        c.out += "<tt:BacklightCompensation><tt:Mode>ON</tt:Mode>" + Tag("tt:Level", Val(s.backlight_level)) +
                 "</tt:BacklightCompensation>";
    if (s.has_brightness)
        c.out += Tag("tt:Brightness", Val(s.brightness));
    if (s.has_saturation)
        c.out += Tag("tt:ColorSaturation", Val(s.saturation));
    if (s.has_contrast)
        c.out += Tag("tt:Contrast", Val(s.contrast));
    if (s.has_sharpness)
        c.out += Tag("tt:Sharpness", Val(s.sharpness));
    c.out += "</timg:ImagingSettings></timg:GetImagingSettingsResponse>";
    return true;
}

bool GetOptions(OpContext &c)
{
    if (!CheckSource(c))
        return false;
    OnvifImagingOptions o = g_cfg.imaging_options;
    if (CallHandler(&OnvifHandlers::GetOptions, &o) != 0)
        return OpFail(c, "env:Receiver", "ter:Action", nullptr, "the imaging options are not available");
    c.out = "<timg:GetOptionsResponse><timg:ImagingOptions>" + Range("Brightness", o.brightness) +
            Range("ColorSaturation", o.saturation) + Range("Contrast", o.contrast) + Range("Sharpness", o.sharpness) +
            "</timg:ImagingOptions></timg:GetOptionsResponse>";
    return true;
}

// A number element of the request: false when present but not a number.
bool Number(const pugi::xml_node &n, const char *path, int *has, float *value)
{
    // An absent element leaves both outputs untouched, so a flag shared by several elements keeps
    // the 1 an earlier one set.
    if (!HasChild(n, path))
        return true;
    std::string t = ChildText(n, path);
    char *end = nullptr;
    double v = strtod(t.c_str(), &end);
    // The end test alone would let "" through. It refuses "50%", v != v refuses "nan", and the
    // bounds refuse "inf" and keep the cast within a float's range.
    if (t.empty() || *end != '\0' || v != v || v > 1e9 || v < -1e9)
        return false;
    *has = 1;
    *value = static_cast<float>(v);
    return true;
}

bool SetImagingSettings(OpContext &c)
{
    OnvifImagingRequest r{};
    snprintf(r.source_token, sizeof r.source_token, "%s", ChildText(c.req->op, "VideoSourceToken").c_str());
    pugi::xml_node in = Child(c.req->op, "ImagingSettings");
    OnvifImagingSettings &s = r.settings;
    // One flag for the nine exposure elements: a single valid one sets it.
    int exposure = 0;
    // The chain stops at the first bad number, and the step runs only after all have passed:
    // brightness 50 sent with contrast "abc" changes nothing.
    bool ok = Number(in, "Brightness", &s.has_brightness, &s.brightness) &&
              Number(in, "ColorSaturation", &s.has_saturation, &s.saturation) &&
              Number(in, "Contrast", &s.has_contrast, &s.contrast) &&
              Number(in, "Sharpness", &s.has_sharpness, &s.sharpness) &&
              Number(in, "BacklightCompensation/Level", &s.has_backlight, &s.backlight_level) &&
              Number(in, "WideDynamicRange/Level", &s.has_wdr, &s.wdr_level) &&
              Number(in, "WhiteBalance/CrGain", &s.has_wb, &s.wb_cr_gain) &&
              Number(in, "WhiteBalance/CbGain", &s.has_wb, &s.wb_cb_gain) &&
              Number(in, "Exposure/MinExposureTime", &exposure, &s.min_exposure_time) &&
              Number(in, "Exposure/MaxExposureTime", &exposure, &s.max_exposure_time) &&
              Number(in, "Exposure/MinGain", &exposure, &s.min_gain) &&
              Number(in, "Exposure/MaxGain", &exposure, &s.max_gain) &&
              Number(in, "Exposure/MinIris", &exposure, &s.min_iris) &&
              Number(in, "Exposure/MaxIris", &exposure, &s.max_iris) &&
              Number(in, "Exposure/ExposureTime", &exposure, &s.exposure_time) &&
              Number(in, "Exposure/Gain", &exposure, &s.gain) && Number(in, "Exposure/Iris", &exposure, &s.iris);
    s.has_exposure = exposure;
    if (!ok)
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:SettingsInvalid", "a setting is not a number");
    // -33 and -35 are the client's errors and go out as HTTP 400; other non-zero results are the
    // camera's, as 500.
    switch (g_steps.set_imaging(&r)) {
    case 0: break;
    case -33: return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:NoSource", "no such video source");
    case -35: return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:SettingsInvalid", "a setting is out of range");
    default: return OpFail(c, "env:Receiver", "ter:Action", nullptr, "the settings could not be applied");
    }
    c.out = "<timg:SetImagingSettingsResponse/>";
    return true;
}

} // namespace

// The header declares this table without a size, so the row of nulls marks its end: add operations
// above it. Reading needs the user level, changing a setting the operator level.
const Operation kImagingOps[] = {
    {kNsImaging, "GetImagingSettings", GetImagingSettings, ONVIF_USER_USER},
    {kNsImaging, "GetOptions", GetOptions, ONVIF_USER_USER},
    {kNsImaging, "SetImagingSettings", SetImagingSettings, ONVIF_USER_OPERATOR},
    {nullptr, nullptr, nullptr, 0},
};

} // namespace onvifkit
