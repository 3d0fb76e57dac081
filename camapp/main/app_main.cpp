#include "app_main.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <unistd.h>

#include "AlarmPush.h"
#include "Alexa_Push.h"
#include "Cfg_Alarm.h"
#include "Cfg_Deviceinfo.h"
#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "Cloud.h"
#include "GPIOControl.h"
#include "Kite_ProcRcvCmd.h"
#include "Net_Thread.h"
#include "OTA_Upgrade.h"
#include "PTZ_Control.h"
#include "Private_Protocol.h"
#include "Random_Uid_Mac.h"
#include "SyncTime.h"
#include "TimeProcess.h"
#include "VoicePrompt.h"
#include "app_log.h"
#include "cfg_common.h"
#include "elog.h"
#include "env_setting.h"
#include "ez_image.h"
#include "fence.h"
#include "hi_buf.h"
#include "jb_wdt.h"
#include "kcl_api.h"
#include "kite_server.h"
#include "libSDCardManage.h"
#include "libSDCardRecordMp4.h"
#include "libuid.h"
#include "mid_utils.h"
#include "mpp_sdk.h"
#include "root_path.h"
#include "shell_quote.h"
#include "stream_status.h"
#include "wall_clock.h"
#include "watchdog.h"
#include "sleep.h"

namespace {

std::atomic<bool> g_stopRequested{false};

bool Exists(const char *absPath)
{
    return access(RootPath(absPath).c_str(), F_OK) == 0;
}

// Reads the first line of an identity file (at most 32 bytes) into field,
// without its line end or surrounding blanks. False when it cannot be opened.
bool ReadIdentityFile(const char *absPath, char *field, size_t fieldSize)
{
    FILE *f = fopen(RootPath(absPath).c_str(), "r");
    if (f == nullptr) {
        printf("%s FALSE\n", absPath);
        return false;
    }
    char buf[33] = {0};
    size_t n = fread(buf, 1, 32, f);
    fclose(f);
    buf[n] = '\0';
    buf[strcspn(buf, "\r\n")] = '\0';
    char *start = buf;
    while (isspace(static_cast<unsigned char>(*start)))
        start++;
    size_t len = strlen(start);
    while (len > 0 && isspace(static_cast<unsigned char>(start[len - 1])))
        start[--len] = '\0';
    memset(field, 0, fieldSize);
    snprintf(field, fieldSize, "%s", start);
    return true;
}

void StoreMac(const char *mac)
{
    memset(runNetCfg.RJ45Info.MacAddr, 0, sizeof runNetCfg.RJ45Info.MacAddr);
    memcpy(runNetCfg.RJ45Info.MacAddr, mac, RANDOM_MAC_LEN);
    NetCfgSave();
}

void WriteCString(char *dst, size_t size, const char *src)
{
    memset(dst, 0, size);
    snprintf(dst, size, "%s", src);
}

} // namespace

int Orv_LoadConfigInit()
{
    CfgRemoveLeftovers();
    DeviceCfgLoad();
    AlarmCfgLoad();
    SystemCfgLoad();

    SysDeviceInfo &dev = runSystemCfg.DeviceInfo;
    APP_LOG_INFO("cfg:%s,define:%s", dev.SoftwareVer, APP_SOFTWARE_VERSION);
    if (strcmp(dev.SoftwareVer, APP_SOFTWARE_VERSION) != 0) {
        WriteCString(dev.SoftwareVer, sizeof dev.SoftwareVer, APP_SOFTWARE_VERSION);
        SysCfgSave();
    }

    if (dev.SerialNumber[0] == '\0' && Exists("/data/random_Number")) {
        if (ReadIdentityFile("/data/random_Number", dev.SerialNumber, sizeof dev.SerialNumber)) {
            printf("### runSystemCfg.DeviceInfo.SerialNumber=%s ###\n", dev.SerialNumber);
            SysCfgSave();
        }
    }

    if (dev.UID[0] == '\0') {
        if (Exists("/data/random_UID")) {
            if (ReadIdentityFile("/data/random_UID", dev.UID, sizeof dev.UID))
                printf("### runSystemCfg.DeviceInfo.UID=%s ###\n", dev.UID);
        } else {
            char uid[RANDOM_UID_LEN + 1] = {0};
            if (Setting_Random_Uid_Mac(uid, nullptr) == 0)
                WriteCString(dev.UID, sizeof dev.UID, uid);
        }
        SysCfgSave();
    }

    NetCfgLoad();
    NetStatus_Clear(NET_STATUS_WIRED | NET_STATUS_WIFI_READY | NET_STATUS_AP);

    // A stored MAC reaches interface command lines: one that is short or not
    // a unicast address text is replaced by the generated one.
    const char *mac = runNetCfg.RJ45Info.MacAddr;
    if (strlen(mac) <= 16 || !Mac_Text_Valid(mac)) {
        printf("### runNetCfg.RJ45Info.MacAddr=NULL ###\n");
        char fresh[RANDOM_MAC_LEN + 1] = {0};
        if (Setting_Random_Uid_Mac(nullptr, fresh) == 0) {
            printf("### runNetCfg.RJ45Info.MacAddr=%s ###\n", fresh);
            StoreMac(fresh);
        }
    }
    if (Exists("/data/uid_mac/random_mac") && Exists("/data/random_Number")) {
        char stored[RANDOM_MAC_LEN + 1] = {0};
        if (Setting_Random_Uid_Mac(nullptr, stored) == 0) {
            printf("###random_Number have runNetCfg.RJ45Info.MacAddr=%s ###\n", stored);
            StoreMac(stored);
        }
    }

    if (runSystemCfg.CloudAlexa.CloudTokenUrl[0] == '\0')
        runSystemCfg.CloudAlexa.CloudEnable = 0;

    VideoCfgLoad();
    dev.Language = runDeviceCfg.Language;
    if (runDeviceCfg.LogoPathChange == 1) {
        WriteCString(runVideoCfg.OsdInfo.LogoFile, sizeof runVideoCfg.OsdInfo.LogoFile, "/data/tulm.png");
        WriteCString(runVideoCfg.OsdInfo.SubLogoFile, sizeof runVideoCfg.OsdInfo.SubLogoFile, "/data/tulm_sub.png");
    }
    return SysCfgSave();
}

int Orv_SDCardRecordInit()
{
    Record_SetCallBackMPP(MID_STREAM_Add_Reader, MID_STREAM_Copy_OneFrame, MID_UTILS_EXEC_CMD_EX);
    Record_SetCallBackSDCard(SDCard_CardFormat, SDCard_GetSDCardInfo);

    RecordInitParam p{};
    p.recordEnable = runSystemCfg.RecordInfo.EnableRecord;
    p.recordMode = runSystemCfg.RecordInfo.RecordMode;
    // Demos and tests may ask for shorter continuous segments.
    p.normalSegSec = uint32_t(EnvIntInRange("CAMAPP_RECORD_SEGMENT_SEC", 5, 600, 600));
    p.alarmSegSec = 30;
    p.one = 1;
    p.autoDeleteMB = 500;
    uint8_t recorded = runVideoCfg.VideoInfo.RecordSteam;
    const VideoStreamInfo *stream = recorded == 0 ? &runVideoCfg.MainStream
                                    : recorded == 1 ? &runVideoCfg.SecondStream
                                                    : nullptr;
    if (stream != nullptr)
        p.keyInterval = stream->MaxKeyInterval;
    p.audioSampleRate = 8000;
    p.audioBits = 16;
    p.audioChannels = 1;
    p.audioSix = 6;
    p.audio128 = 128;
    if (stream != nullptr) {
        p.videoHeight = stream->Height;
        p.videoWidth = stream->Width;
        p.videoFramerate = stream->Framerate;
        snprintf(p.codec, sizeof p.codec, "%s", stream->CompressionType == 265 ? "H265" : "H264");
        p.streamType = recorded;
    }
    return Record_ParamInit(&p);
}

int Orv_KiteInit()
{
    KiteServerParam p{};
    snprintf(p.Uid, sizeof p.Uid, "%.*s", int(sizeof p.Uid - 1), runSystemCfg.DeviceInfo.UID);
    snprintf(p.UserName, sizeof p.UserName, "%s", runSystemCfg.DeviceInfo.LoginName);
    snprintf(p.Password, sizeof p.Password, "%s", runSystemCfg.DeviceInfo.LoginPwd);
    p.MaxClientNum = 6;
    p.MaxChannelNum = 1;
    p.Region = 0;
    // The realm the P2P master names are built from (a test master's own on a PC).
    if (const char *realm = getenv("CAMAPP_KITE_REALM"))
        KCL_Set_Realm(realm);
    return Kite_SeverInit(&p, Kite_RunCmd, MID_STREAM_Copy_OneFrame_Seq, MID_STREAM_Del_Reader,
                          Kite_FeedBackInfomation);
}

int Orv_AlexaInit()
{
    int status[3] = {0, 0, 0};
    Alexa_SetDataReadyFn(Orv_Alexa_Resp_DataRdy);
    return Alexa_Init(status);
}

int Hint_StartOver()
{
    Orv_IrcutDay();
    MsSleep(100);
    Orv_IrcutNight();
    MsSleep(100);
    Orv_IrcutDay();
    return 0;
}

uint64_t Read_SDCardWriteProtectStatus(void *arg, int len)
{
    return reinterpret_cast<uintptr_t>(arg);
}

int HI_MPI_VB_Exit()
{
    __android_log_print(3, "common", "###%s,%d###\n", __func__, 4);
    return 0;
}

void ctrlc_message(int sig)
{
    APP_LOG_ERROR("Capture Signal: %d", sig);
    Wdt_Close();
    if (sig == SIGSEGV) {
        // Let the default action end the process with its core.
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
        return;
    }
    exit(1);
}

void App_StartUp()
{
    Orv_LoadConfigInit();
    // A package whose transfer the last run did not finish would fill /data
    // and stand in the way of the next upload.
    OTA_RemoveUnfinished();
    // True UTC (what the cloud, MQTT, TLS and ONVIF send or check) is the
    // clock less the zone's shift; the clock helper reads the zone here.
    WallClockSetZoneSource(CameraZoneOffset);
    PTZ_Control_init();
    elog_output(ELOG_LVL_INFO, "common", "main/app_main.c", "main", 358, "systen start running");
    Gpio_Init();
    SDCard_Init(Read_SDCardWriteProtectStatus, MID_UTILS_EXEC_CMD_EX);
    // The fence engine, below the prompt player, asks for its prompts through
    // the player registered here (before the media bring-up starts it).
    fence_set_prompt_player(Orv_PlayAudioFile);
    Mpp_Init(&runVideoCfg, &runAlarmCfg);
    Orv_InitColor();
    Net_Init();
    // The cloud modules sit below the P2P service and the network layer: they
    // reach them through what is registered here.
    Uid_SetChangedHook(Kite_SetMasterUid);
    Uid_SetResetPendingFn(GetUidReset_Flag);
    Alarm_SetNetworkStatusFn(Get_Network_Status);
    start_task_send_cret();
    SyncTime_Init();
    Orv_SDCardRecordInit();
    // The uploader creates the queue the recorder fills.
    Orv_AwsCloudInit();
    Orv_TsRecInit();
    Orv_AlexaInit();
    Hint_StartOver();
}

void Main_Daemon_Prepare()
{
    signal(SIGPIPE, SIG_IGN);
    UDP_InitServer();
    Alarm_Check_SoundLight_Init();
    APP_LOG_INFO("Main daemon end \n\n");
    // The marker file keeps the hardware watchdog off.
    if (!Exists("/data/wdog") && watchdog_init() != 0)
        printf("[%s %d] wdog init failed!\n", __func__, __LINE__);
}

CacheDropper::~CacheDropper()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void CacheDropper::Ask()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (asked_)
        return;
    asked_ = true;
    if (!thread_.joinable())
        thread_ = std::thread(&CacheDropper::Run, this);
    cv_.notify_all();
}

void CacheDropper::Wait()
{
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !asked_; });
}

void CacheDropper::Run()
{
    pthread_setname_np(pthread_self(), "cache_drop");
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return asked_ || stop_; });
        if (!asked_)
            return;
        lock.unlock();
        std::string cmd = "sync && echo 3 > " + ShellQuote(RootCmdPath("/proc/sys/vm/drop_caches"));
        int found = 0;
        MID_UTILS_EXEC_CMD_EX(cmd.c_str(), "", &found);
        lock.lock();
        asked_ = false;
        cv_.notify_all();
    }
}

void Main_Daemon_Pass(DaemonState &st)
{
    if (!st.kiteStarted && (NetStatus_Get() & (NET_STATUS_WIRED | NET_STATUS_WIFI_READY | NET_STATUS_AP))) {
        if (st.kiteRetryPasses > 0) {
            st.kiteRetryPasses--;
        } else {
            __android_log_print(4, "common", "Orv_KiteInit [ %s Line:%d ]", __func__, __LINE__);
            // A failed start is tried again later: the P2P service is the
            // phone app's only way in.
            if (Orv_KiteInit() == 1)
                st.kiteStarted = true;
            else
                st.kiteRetryPasses = KITE_RETRY_PASSES;
        }
    }

    if (st.feedCounter >= 10) {
        if (!Exists("/data/wdog"))
            watchdog_feed();
        st.cacheDrop.Ask();
        Stream_Status_Report();
        st.feedCounter = 0;
    } else {
        st.feedCounter++;
    }

    Swith_Onvif();
}

// PTZ_RESUME_PASS, or the pass the environment asks for (see app_main.h).
static int PtzResumePass()
{
    static const int pass = 2 * EnvIntInRange("CAMAPP_PTZ_RESUME_SEC", 1, PTZ_RESUME_PASS / 2 - 1, PTZ_RESUME_PASS / 2);
    return pass;
}

void Main_Daemon_AfterSleep(DaemonState &st)
{
    st.ptzCounter++;
    if (st.ptzDone || st.ptzCounter < PtzResumePass())
        return;
    st.ptzDone = true;
    const SysPTZInfo &ptz = runSystemCfg.PTZInfo;
    const unsigned cmd = ptz.PTZTourLimitEn == 1    ? PTZ_CMD_PATROL_LIMITS
                         : ptz.PTZTourPresetEn == 1 ? PTZ_CMD_TOUR_PRESET
                                                    : PTZ_CMD_GO_SAVED_POSITION;
    // A move the user did not ask for just now: the log says where it came from.
    APP_LOG_INFO("PTZ resume after start-up: command %u", cmd);
    PTZ_SendCmd(cmd);
}

void Main_Daemon_RequestStop()
{
    g_stopRequested = true;
}

void Main_Daemon()
{
    Main_Daemon_Prepare();
    DaemonState st;
    while (!g_stopRequested) {
        Main_Daemon_Pass(st);
        MsSleep(500);
        Main_Daemon_AfterSleep(st);
    }
    // An orderly stop (Ctrl-C, or the host's reboot) finishes the open
    // recording segment, indexed and named, instead of leaving it to the
    // repair at the next start. Stopping the recording is enough: the
    // recorder's threads end with the process.
    Record_StopRecord();
}
