// A sandbox root wired to the cloud test peers: a test CA, tools/fake-cloud
// on loopback as the maker's cloud (first region-confirm address) and the
// settings that point the camera at it. Tests that use it link cam_config.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Cfg_Alarm.h"
#include "Cfg_System.h"
#include "cloud_peers.h"
#include "test_support.h"

class CloudFixture : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        SysCfgLoadDef();
        AlarmCfgLoadDef();
        ASSERT_TRUE(pki.Make(root + "/pki"));
        cloudPort = FreeLoopbackPort();
        SysCloudAlexa &c = runSystemCfg.CloudAlexa;
        snprintf(c.CloudRegionUrl[0], sizeof c.CloudRegionUrl[0], "https://localhost:%d/device/confirmRegion",
                 cloudPort);
        snprintf(c.CloudCaFile, sizeof c.CloudCaFile, "/pki/ca.crt");
        snprintf(c.CloudHostAllow, sizeof c.CloudHostAllow, "localhost");
        snprintf(runSystemCfg.DeviceInfo.SerialNumber, sizeof runSystemCfg.DeviceInfo.SerialNumber, "%s", kSerial);
        SysCfgSave();
        AlarmCfgSave();
    }
    void TearDown() override
    {
        cloud.Stop();
        TempRoot::TearDown();
    }
    bool StartCloud(const std::string &extraArgs = "")
    {
        return cloud.Start(root + "/cloud", cloudPort, pki, extraArgs);
    }
    // Requests recorded by fake-cloud whose text holds what.
    size_t CountRequests(const std::string &what) const
    {
        size_t n = 0;
        for (const std::string &r : cloud.Requests())
            n += r.find(what) != std::string::npos;
        return n;
    }

    static constexpr const char *kSerial = "SN20260101ABCDEFGH";
    TestPki pki;
    TestFakeCloud cloud;
    int cloudPort = 0;
};
