// Push notification and cloud-recording (VSaaS) interfaces of the AV layer,
// reached only through the av* push and cloud-recording calls.
//
// Push: a list of notification services {"NotificationList": [entries]}; an
// entry names its "service" and the "url" an event is sent to. The list is
// handed to the application's persist callback encrypted (AES-256-CBC keyed
// by the SHA-256 of the device UID, random IV, Base64) and read back from
// that text when the interface is made again.
//
// VSaaS: the cloud-recording endpoint (URL and a JSON object of header
// lines) that a stream request asks for a pull-stream address and contract.
#pragma once
#include <string>

#include "KiteAV_ctrlreq.h"
#include "riruri_json.h"

// -> the callback's result; text is the encrypted configuration to keep.
typedef int (*AvPushPersistFn)(const char *text, int length);

struct AvPushInterface {
    // Sends the event's keys and values to every service, the last registered
    // first. -> 0, AV_ER_PUSH_EMPTY_LIST, AV_ER_PUSH_BAD_REQUEST (status 400
    // or any other failure), AV_ER_TIME_OUT, AV_ER_SERVER_EXITED (*stop became
    // 1), AV_ER_OUT_OF_MEMORY (an address over 2048 characters).
    int (*send)(AvPushInterface *p, RiruriJson event, int timeoutMs, volatile int *stop);
    // Replaces the entries of the same "service" with a copy of entry and
    // persists the list. -> 0, AV_ER_BAD_ARGUMENT.
    int (*registerService)(AvPushInterface *p, RiruriJson entry);
    RiruriJson config;
    AvPushPersistFn persist;
    std::string lastText; // the last encrypted configuration handed to persist
    std::string uid;
};

// stored: an earlier persisted text or null. -> 0, AV_ER_BAD_ARGUMENT (no UID
// or no out, a stored text that does not decrypt to a list),
// AV_ER_ACCOUNT_TOO_LONG (UID over 256 characters), AV_ER_OUT_OF_MEMORY.
int NewPushInterface(const char *uid, const char *stored, AvPushPersistFn persist, AvPushInterface **out);
void ReleasePushInterface(AvPushInterface *p);

// What a stream request's reply gave the application (contract kind 1
// "fulltime", 2 "event", 0 other).
struct AvVSaaSStreamInfo {
    int contractKind;
    AvVsaasContract contract;
};
// Called with info null after the endpoint was set, and with the contract of
// each stream request's reply.
typedef void (*AvVSaaSCallback)(const AvVSaaSStreamInfo *info, void *arg);

struct AvVSaaSInterface {
    // content kind 1: takes its URL and header (each at most 1024 characters,
    // else -1) and tells the application. -> 0 or -1.
    int (*setEndpoint)(AvVSaaSInterface *v, int kind, const AvJsonContent *content);
    // GET of the endpoint with the parameters as "&key=value", the header
    // object's members as header lines; then a GET of the address the reply
    // gives. -> 0 (final status 200), AV_ER_EXCEED_MAX_SIZE (address over
    // 1024 or a header line over 511 characters), AV_ER_UNSUPPORTED (no
    // endpoint, or a reply without an address), AV_ER_VSAAS_FAILED.
    int (*request)(AvVSaaSInterface *v, RiruriJson params, int timeoutMs, volatile int *stop);
    std::string uid;
    AvVSaaSCallback callback;
    void *arg;
    std::string url;
    std::string header;
};

// request: a "setCloudRecordingEndpoint" JSON request giving the first
// endpoint, or null. -> 0, AV_ER_BAD_ARGUMENT (another request),
// AV_ER_OUT_OF_MEMORY.
int NewVSaaSInterface(AvVSaaSInterface **out, const char *uid, const char *request, AvVSaaSCallback callback,
                      void *arg);
void DeleteVSaaSInterface(AvVSaaSInterface *v);
