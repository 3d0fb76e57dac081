// Detection threads: motion inside the motion-area mask ("Ez_MdProc"),
// humans and faces with tracking and motion inside the human boxes
// ("Ez_HFDProc"), persons and vehicles with motion inside the vehicle boxes
// ("Ez_PnvProc"), and the fence thread ("SAMPLE_FENCE_DET_THREAD", see
// fence.h for the engine it feeds). They take frames of scaler channel
// (0, 2), turn detections into self-clearing flags read through the Get_B
// getters, hand box lists to the overlay and serve snapshot requests.
//
// A flag set by a thread stays up for N of that thread's passes (15 or 20;
// 30 for the fence flags) and then clears itself. Flags, the tracked centre
// and the snapshot slots are plain globals read without a lock.
#pragma once
#include <cstdint>

#include "ei_nna.h"

struct VideoCfg;
struct AlarmCfg;

// Starts the detector supervisor (which creates every detector once, about
// 100 ms later): 0, or -1 when the thread cannot start.
int NN_Deinit(VideoCfg *video, AlarmCfg *alarm);
int Check_Resource_Exists(void); // always 7
// (Re)creates the motion, human/face and person/vehicle detectors and starts
// the fence thread; Ez_Fence_Init's result.
int Ez_Ax_Switch(int ignored, VideoCfg *video, AlarmCfg *alarm);
int Ez_Md_Init(VideoCfg *video);
int Ez_HFD_Init(AlarmCfg *alarm);
int Ez_Pnv_Init(VideoCfg *video);
// Stop the thread (joined) and destroy its detector(s): 0, or -1 when a
// destroy fails.
int Ez_Md_DeInit(void);
int Ez_HFD_DeInit(void);
int Ez_Pnv_DeInit(void);
// Installs a fresh fence engine and starts the fence thread: 0 or the
// thread-creation error.
int Ez_Fence_Init(VideoCfg *video);

// Each copies its flag and returns 0.
int Get_BMotion(int *flag); // motion inside the motion-area mask
int Get_BSmd(int *flag);    // a moving human in the AI region
int Get_BFace(int *flag);   // a face in the AI region
int Get_BPnv(int *flag);    // a moving vehicle in the AI region
int Get_BCustom(int *flag); // humans in the last human/face pass
int Get_BHand(int *flag);   // always 0
int Get_BIntrude(int *flag);
int Get_BLeave(int *flag);
int Get_Babout(int *flag);
int Get_BLinger(int *flag);
int Get_BUnman(int *flag);

// Centre of the tracked human's box in the detection picture.
extern int ivpX, ivpY, CustomX, CustomY;
// The AI region in 1920 x 1080 coordinates (divided by 3 before use) and
// whether it is active (else the whole picture counts).
extern int pt_x0, pt_y0, pt_x1, pt_y1, pt_flag;

// Snapshot slots (JPEG of the snapshot encoder) with their lengths.
constexpr int EZ_SNAP_SLOTS = 3;
constexpr int EZ_SNAP_SLOT_SIZE = 204800;
extern uint8_t ez_jpeg_pVideoBuf[EZ_SNAP_SLOTS][EZ_SNAP_SLOT_SIZE];
extern int ez_jpeg_bufSize[EZ_SNAP_SLOTS];
// Asks the human/face thread for a snapshot into slot 1..3 (a later request
// replaces one not yet served): 0.
int setSnapNub(int slot);

// Boxes of a rectangle list, scaled from refWidth x refHeight, onto a layer:
// 0. Entries with class 1 or 2 take their own colours.
int Ez_sample_drawbox(const NNA_RECT_LIST_S *list, int refWidth, int refHeight, uint32_t colour, int layer,
                      int lineWidth);
// Clears two layers.
int Ez_sample_drawblankbox(int layerA, int layerB);
// Motion blobs scaled from srcWidth x srcHeight to the gridWidth x gridHeight
// mask grid; keeps (at most 30) those with a corner in a set mask cell; the
// number kept.
int Ez_SAMPLE_COMM_IVE_BlobToRect(const NNA_MD_RESULT_S *blobs, NNA_RECT_LIST_S *rects, int srcWidth, int srcHeight,
                                  int gridWidth, int gridHeight);
