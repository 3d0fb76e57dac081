// Detector channels and the wrappers over them.
//
// Four channel families own the handles of the outside detector libraries:
// EI_NNA_HFD_ (human/face), EI_NNA_HT_ (human tracker), EI_NNA_PNV_
// (person/vehicle) and EI_NNA_MD_ (background-subtraction motion). A channel
// (index 0..7; the system uses 0) is created from a caller's configuration
// record whose every field may be overridden by "/data/nna_config.json"
// (sections "nna_hfd", "nna_ht", "nna_pnv", "nna_md"; '#' starts a comment;
// names match without regard to case), with built-in defaults behind both.
// Process turns one frame's library results into the fixed-size lists below;
// each Process runs under its channel's lock. Results are 0 or -1.
//
// The EI_MAI_Smart_ / MAI_Smart_ wrappers fix the channel and check the
// arguments; the detection threads call only those.
#pragma once
#include <cstdint>

// ---- records ---------------------------------------------------------------

// One frame as the detectors see it (filled by the frame fan-out and the
// fence thread).
struct NNA_IMAGE_S {
    int32_t s32Width; // rounded up to a multiple of 32
    int32_t s32Height;
    int32_t s32Stride;
    int32_t s32Reserved0;
    uint64_t u64PhyAddr[3];
    uintptr_t ulVirAddr[3];
    uint32_t u32Length[3];
    uint32_t u32IspInfo[3];
    int32_t s32Reserved1;
    int32_t s32Roi[4]; // left, top, right, bottom
};

constexpr int NNA_MAX_LIST = 30;
constexpr int NNA_MAX_BLOBS = 256;
constexpr int NNA_MAX_CHN = 8;

struct NNA_HUMAN_S {
    int32_t s32Box[4];
    int32_t s32Spare[4];
    float f32Score;
    int32_t s32Word6;
    int32_t s32Word7;
    int32_t s32Attr; // model types 2 and 3
    int32_t s32Spare2;
};
struct NNA_FACE_S {
    int32_t s32Word6;
    int32_t s32Box[4];
    int32_t s32Spare[4];
    float f32Score;
    int32_t s32Landmark[10];
    int32_t s32Spare2;
};
struct NNA_HFD_RESULT_S {
    int32_t s32HumNum;
    NNA_HUMAN_S astHuman[NNA_MAX_LIST];
    int32_t s32FaceNum;
    NNA_FACE_S astFace[NNA_MAX_LIST];
};

struct NNA_TARGET_S {
    int32_t s32Box[4];
    int32_t s32VisualBox[4];
    int32_t s32Word5;
    int32_t s32Id;
    int32_t s32Word7;
    int32_t s32Attr;
    int32_t s32VisualFlag;
};
struct NNA_HT_RESULT_S {
    int32_t s32Num;
    NNA_TARGET_S astTarget[NNA_MAX_LIST];
};

struct NNA_MD_BLOB_S {
    int32_t s32Box[4];
    int32_t s32Size;
    int32_t s32Spare[3];
};
struct NNA_MD_RESULT_S {
    int32_t s32Num;
    int32_t s32BaseSize;
    NNA_MD_BLOB_S astBlob[NNA_MAX_BLOBS];
};

struct NNA_MD_REGION_S {
    int32_t s32Box[4];
    int32_t s32Spare;
    float f32Ratio;
    int32_t s32Id;
    int32_t s32Class;
};
struct NNA_MD_ROI_RESULT_S {
    int32_t s32Num;
    int32_t s32BaseSize;
    NNA_MD_REGION_S astRegion[NNA_MAX_BLOBS];
};

struct NNA_PNV_OBJ_S {
    int32_t s32Box[4];
    float f32Score;
    int32_t s32Spare[4];
    int32_t s32Id;
    int32_t s32Spare2[4];
    int32_t s32Color; // -1 when vehicle classification is off
    int32_t s32Type;
    int32_t s32VisualTrack;
    int32_t s32Spare3;
};
struct NNA_PNV_LIST_S {
    int32_t s32Num;
    int32_t s32Spare;
    NNA_PNV_OBJ_S astObj[NNA_MAX_LIST];
};
struct NNA_PNV_RESULT_S {
    NNA_PNV_LIST_S stCar;
    NNA_PNV_LIST_S stPerson;
    NNA_PNV_LIST_S stCycle;
};

// The detection threads' box list: corners (x1,y1) (x2,y1) (x2,y2) (x1,y2),
// a spare word and a class word (1 and 2 select special colours when drawn).
struct NNA_RECT_S {
    int32_t s32Point[8];
    int32_t s32Spare;
    int32_t s32Class;
};
struct NNA_RECT_LIST_S {
    int32_t s32Num; // 16-bit count
    NNA_RECT_S astRect[NNA_MAX_LIST];
};

// Caller configuration records: 0 (null) fields take the file's value or the
// built-in default.
struct EI_NNA_HFD_CONFIG_S {
    const char *ModelRootPath;
    int32_t ModelType;
    int32_t s32Width;
    int32_t s32Height;
    int32_t s32MaxPix;
    int32_t s32MinPix;
    int32_t s32MaxDetCnt;
    int32_t s32IouThresh;
    int32_t s32ConfThresh;
    int32_t s32HumIouThresh;
    int32_t s32HumConfThresh;
    int32_t s32FaceIouThresh;
    int32_t s32FaceConfThresh;
    int32_t s32Roi[4];
    int32_t s32DevId;
    int32_t s32Freq;
};

struct EI_NNA_HT_CONFIG_S {
    int32_t s32Reserved;
    int32_t s32Width;
    int32_t s32Height;
    int32_t s32MaxTrkHum;
    int32_t s32TrkMode;
    int32_t s32TrkThresh;
    int32_t s32MaxTrkFrame;
    float f32NewTargetThresh;
    float f32MatchThresh;
    int32_t s32MaxLostHoldNum;
    float f32LostHoldRematchThresh;
    int32_t s32SaveLastBuffer;
    int32_t s32MaxVisualTkRunNum;
    int32_t s32VisualTkBaseSize;
};

struct EI_NNA_PNV_CONFIG_S {
    const char *ModelRootPath;
    int32_t s32ImgWidth;
    int32_t s32ImgHeight;
    int32_t s32InterestBox[4];
    int32_t s32MaxTrackCount;
    int32_t s32CarDetEn;
    int32_t s32CarClassificationEn;
    int32_t s32TrkEn;
    int32_t s32KeepModelMemory;
    int32_t s32CarDetSizeRange[2];
    int32_t s32CycleDetSizeRange[2];
    int32_t s32PersonDetSizeRange[2];
    float f32ConfidenceThreshold[5];
    int32_t s32Resolution;
    int32_t s32ModelVersion;
    int32_t s32MaxDetCnt;
    int32_t s32ImageFormat;
    float f32PersonVisualTkThresh;
    int32_t s32PersonVisualTkMaxTknum;
    int32_t s32PersonMaxLostHoldNum;
    float f32PersonLostHoldRematchThresh;
    int32_t s32PersonSaveLastBuffer;
    int32_t s32PersonUseVisualTkIfLoss;
    float f32PersonMatchDistThresh;
    float f32PersonNewTargetThresh;
    int32_t s32PersonConfirmCount;
    float f32CarVisualTkThresh;
    int32_t s32CarVisualTkMaxTknum;
    int32_t s32CarMaxLostHoldNum;
    float f32CarLostHoldRematchThresh;
    int32_t s32CarSaveLastBuffer;
    int32_t s32CarUseVisualTkIfLoss;
    float f32CarMatchDistThresh;
    float f32CarNewTargetThresh;
    int32_t s32CarConfirmCount;
};

struct EI_NNA_MD_CONFIG_S {
    int32_t s32Reserved;
    int32_t s32Width;
    int32_t s32Height;
    int32_t s32MaxObjsNum;
    int32_t s32FgThreshold;
    int32_t s32DilateTimes;
    int32_t s32MskFilterStrength;
    float f32NewTargetThresh;
    int32_t s32EnableShareMem;
    int32_t s32DevId;
    int32_t s32Freq;
    int32_t s32InputWidth;
    int32_t s32InputHeight;
    int32_t s32PoolW;
    int32_t s32PoolH;
    int32_t s32ThresholdEnable;
    int32_t s32Threshold;
    int32_t s32Alpha;
    int32_t s32ResetFlag;
    int32_t s32MaskThreshold;
};

// ---- defaults file ---------------------------------------------------------

// The file's value when its section and key exist (JSON null counts as
// absent), else the caller's non-zero (non-null) value, else the default. A
// key of the wrong JSON type gives 0 / null / 0.0; a null string result
// falls back to the caller's value or the default.
int EI_NNA_DEFAULT_S32_CONFIG(const char *section, const char *key, int caller, int def);
const char *EI_NNA_DEFAULT_STR_CONFIG(const char *section, const char *key, const char *caller, const char *def);
float EI_NNA_DEFAULT_F32_CONFIG(const char *section, const char *key, float caller, float def);
void EI_NNA_VERSION(void);
// Forgets the parsed file (tests; the program reads it once per process).
void EI_NNA_DEFAULT_Reset(void);

// ---- channel families --------------------------------------------------------

int EI_NNA_HFD_Init(void);
int EI_NNA_HFD_Exit(void);
int EI_NNA_HFD_CreateChn(int chn, const EI_NNA_HFD_CONFIG_S *cfg);
int EI_NNA_HFD_DestroyChn(int chn);
int EI_NNA_HFD_SetChnAttr(int chn, const EI_NNA_HFD_CONFIG_S *attr);
int EI_NNA_HFD_GetChnAttr(int chn, EI_NNA_HFD_CONFIG_S *attr);
int EI_NNA_HFD_Process(int chn, const NNA_IMAGE_S *image, NNA_HFD_RESULT_S *result);

int EI_NNA_HT_Init(void);
int EI_NNA_HT_Exit(void);
int EI_NNA_HT_CreateChn(int chn, const EI_NNA_HT_CONFIG_S *cfg);
int EI_NNA_HT_DestroyChn(int chn);
int EI_NNA_HT_SetChnAttr(int chn, const EI_NNA_HT_CONFIG_S *attr);
int EI_NNA_HT_GetChnAttr(int chn, EI_NNA_HT_CONFIG_S *attr);
int EI_NNA_HT_Process(int chn, const NNA_IMAGE_S *image, const NNA_HFD_RESULT_S *humans, NNA_HT_RESULT_S *targets);

int EI_NNA_PNV_Init(void);
int EI_NNA_PNV_Exit(void);
int EI_NNA_PNV_CreateChn(int chn, const EI_NNA_PNV_CONFIG_S *cfg);
int EI_NNA_PNV_DestroyChn(int chn);
int EI_NNA_PNV_SetChnAttr(int chn);
int EI_NNA_PNV_GetChnAttr(int chn, EI_NNA_PNV_CONFIG_S *attr);
int EI_NNA_PNV_Process(int chn, const NNA_IMAGE_S *image, NNA_PNV_RESULT_S *result);

int EI_NNA_MD_Init(void);
int EI_NNA_MD_Exit(void);
int EI_NNA_MD_CreateChn(int chn, const EI_NNA_MD_CONFIG_S *cfg);
int EI_NNA_MD_DestroyChn(int chn);
int EI_NNA_MD_SetChnAttr(int chn, const EI_NNA_MD_CONFIG_S *attr);
int EI_NNA_MD_GetChnAttr(int chn, EI_NNA_MD_CONFIG_S *attr);
int EI_NNA_MD_Process(int chn, const NNA_IMAGE_S *image, NNA_MD_RESULT_S *result);
// The motion ratio of each listed box; regions below "f32NewTargetThresh" are left out.
int EI_NNA_MD_Rois_Process(int chn, const NNA_IMAGE_S *image, const NNA_RECT_LIST_S *boxes,
                           NNA_MD_ROI_RESULT_S *result);

// ---- wrappers (channel 0 for create and destroy) ------------------------------

int EI_MAI_Smart_MBGS_DetCreate(int ignored, const EI_NNA_MD_CONFIG_S *cfg);
int EI_MAI_Smart_MBGS_DetDestroy(void);
int MAI_Smart_MBGS_DetGetResults(int chn, const NNA_IMAGE_S *image, NNA_MD_RESULT_S *result);
// An empty box list gives 0 without running anything.
int MAI_Smart_Md_GetResults(int chn, const NNA_IMAGE_S *image, const NNA_RECT_LIST_S *boxes,
                            NNA_MD_ROI_RESULT_S *result);
int EI_MAI_Smart_PNV_DetCreate(int chn, const EI_NNA_PNV_CONFIG_S *cfg);
int EI_MAI_Smart_PNV_DetDestroy(int ignored);
int MAI_Smart_PNV_DetGetResults(int chn, const NNA_IMAGE_S *image, NNA_PNV_RESULT_S *result);
int EI_MAI_Smart_HumanfaceDetCreate(int ignored, const EI_NNA_HFD_CONFIG_S *cfg);
int EI_MAI_Smart_HumanfaceDetDestroy(void);
int MAI_Smart_HumanfaceDetGetResults(int chn, const NNA_IMAGE_S *image, NNA_HFD_RESULT_S *result);
int EI_MAI_Smart_HT_DetCreate(int chn, const EI_NNA_HT_CONFIG_S *cfg);
int EI_MAI_Smart_HT_DetDestroy(void);
// A human list without entries gives 0 without running anything.
int MAI_Smart_HT_DetGetResults(int chn, const NNA_IMAGE_S *image, const NNA_HFD_RESULT_S *humans,
                               NNA_HT_RESULT_S *targets);

// ---- region rectangles (offered to detector users; none in the system yet) ---

// A rectangle region's display attributes: shown (0/1), place and size in
// the stream's pixels, colour 0xRRGGBB and line width.
struct MAI_REGION_RECT_S {
    uint32_t bShow;
    int32_t s32X;
    int32_t s32Y;
    uint32_t u32Width;
    uint32_t u32Height;
    uint32_t u32Color;
    uint32_t u32LineWidth;
};

// Creates rectangle region handle and attaches it to encoder channel chn
// with rect's attributes: 0 or the media platform's error as it is (-1 for
// a null rectangle).
int MAI_Region_CreateRect(int chn, int handle, const MAI_REGION_RECT_S *rect);
// Changes the attributes of handle on channel chn: 0 or the platform's error.
int MAI_Region_SetRect(int chn, int handle, const MAI_REGION_RECT_S *rect);
// Detaches handle from channel chn and, once detached, destroys it: 0 or the
// platform's error (a region that could not be detached is kept).
int MAI_Region_DestroyRegion(int chn, int handle);

int EI_NNA_MEM_Init(int size);
int EI_NNA_MEM_DeInit(void);
