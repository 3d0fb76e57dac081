// Stream selection for live view.
#include "Kite_ProcRcvCmd.h"
#include "app_log.h"

int Orv_SteamCtrl(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    // uint32 channel, then the quality byte: 1 the main stream, else the sub stream.
    uint8_t quality = static_cast<const uint8_t *>(request)[4];
    printf("pinfo->quality=%d\n", quality);
    LiveStreamSel = quality == 1 ? 0 : 1;
    uint8_t reply[8] = {};
    int r = Kite_SendCmd(avIndex, 0x321, reply, sizeof reply);
    if (r < 0)
        APP_LOG_ERROR("IOCMD_USER_IPCAM_SETSTREAMCTRL_RESP failed[%d]", r);
    return 1;
}
