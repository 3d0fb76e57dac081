// Detector services the media bring-up and tear-down call. For now they only
// log: the detectors themselves come with the detection module.
#pragma once

struct VideoCfg;
struct AlarmCfg;

// Starts the detector supervisor thread; 0.
int NN_Deinit(VideoCfg *video, AlarmCfg *alarm);
// Arms / stops the detectors' frame fan-out on scaler channel (dev, ch); 0.
int SAMPLE_NNA_SmartFrame_Start(int dev, int ch);
int SAMPLE_NNA_SmartFrame_Stop(int dev, int ch);
// Stop the human/face, motion and person/vehicle detection threads; 0.
int Ez_HFD_DeInit(void);
int Ez_Md_DeInit(void);
int Ez_Pnv_DeInit(void);
