// The program's P2P server: logs the device in to the P2P network and serves
// the phone app's sessions (live view, talk-back, commands, playback).
#pragma once
#include <cstdint>

// The start-up block (88 bytes), copied by Kite_SeverInit.
struct KiteServerParam {
    char Uid[36];
    char UserName[20];
    char Password[20];
    int32_t MaxClientNum;   // clamped to 15
    int32_t MaxChannelNum;  // at least 1
    int32_t Region;         // 0..4, larger becomes 0
};
static_assert(sizeof(KiteServerParam) == 88);

struct KiteSessionClient;

using KiteCmdFn = int (*)(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
using KiteGetStreamFn = int (*)(void *handle, int policy, int n, uint8_t **data, uint32_t *len, int *type,
                                uint64_t *pts);
using KiteDelReaderFn = int (*)(void *handle);
using KiteFeedBackFn = void (*)(int event, int value, const char *text);

// 1 started; 0 for a null callback or a failed start; -1 when a lock cannot be made.
int Kite_SeverInit(const KiteServerParam *param, KiteCmdFn cmd, KiteGetStreamFn getStream, KiteDelReaderFn delReader,
                   KiteFeedBackFn feedBack);
// The application's feedback callback.
void Kite_FeedBackInfomation(int event, int value, const char *text);
// 1 when account and password are the block's user name and password.
int Check_AuthCallBack(const char *account, const char *password);
