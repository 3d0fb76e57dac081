// Object-storage uploader of alarm clips and pictures.
#pragma once

// Keeps pointers to the cloud settings it reads on every upload; 0.
int Aws_CloudInit(int *cloudEnable, int *timeZone, char *tokenUrl, char *postUrl);
