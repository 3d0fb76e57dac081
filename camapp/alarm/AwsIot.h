// The cloud command thread "aws_iot": obtains the camera's IoT certificate
// from the cloud once (four files under "/data"), then runs the MQTT command
// session (mqtt_aws.h) on itself; each command message reaches MqttCallback.
#pragma once
#include <string>

// Thread body: never returns until aws_iot_stop.
void *aws_iot_proc(void *);
// Makes aws_iot_proc return within a few seconds (tests, shutdown).
void aws_iot_stop();

// 1 when the four certificate files are readable.
int checkCretStutas();
// The certificate request body: 1, or 0 when the clock is before 2020.
int Combine_Post_Data(std::string *body);
// POST of body to url (GET of "<url>V2?serial_number=<serial>" without one);
// 1 with the reply in *reply when the cloud answered "result_code": 0.
int GetIotCret(std::string *reply, const std::string &url, const char *body);
// Stores certificateId, certificatePem, privateKey and endpoint from the
// reply, in that order (the key owner-only); 1 when all four were stored.
int WriteCretConfig(const std::string &reply);
// Copies in to out turning each backslash-n pair into a newline.
int string_n_clear(const char *in, std::string *out);

// Applies one command message (see MqttCommand.h) and saves the alarm
// settings: AlarmCfgSave's result, or -1 when the message is refused.
int MqttCallback(char *payload);
