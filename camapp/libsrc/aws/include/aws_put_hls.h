// Object-storage uploader of alarm clips and pictures.
#pragma once

// Keeps pointers to the cloud settings it reads on every upload; 0.
int Aws_CloudInit(int *cloudEnable, int *timeZone, char *tokenUrl, char *postUrl);

// Saves the alarm picture and queues it for upload with the open clip; 0,
// -1 when the picture cannot be written.
int Aws_UploadAlarmPic(const void *jpeg, int length);

// Fetches a new upload token from the token URL: 0, -1 on failure. This
// build has no token client yet: it logs and fails.
int Aws_GetToken();
