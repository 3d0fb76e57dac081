// The picture the host media platform makes in tests.
#pragma once

// The largest picture made (CAMAPP_HOST_PICTURE, see
// platform/host/media/include/host_media.h), set with every sandbox root
// (TempRoot) for the test's process and the programs it starts: the default
// 2880x1620 main stream is encoded at 960x540, the camera's settings
// unchanged. A camapp then takes about half the CPU and a third of the
// memory (0.6 cores and 130 MB against 1.1 and 390 MB).
constexpr char kTestPicture[] = "960x540";
constexpr unsigned kTestPictureWidth = 960, kTestPictureHeight = 540;

// For a test whose subject is the full-size picture: the pictures made from
// now on (media set up, programs started) are the size set.
void UseFullPicture();
