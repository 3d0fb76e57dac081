// Control requests a viewer sends an AV server as SDK-internal IO-control
// messages of the new dialect (identity list, token issue and delete, ability,
// password change, JSON requests): the server's answers and the JSON request
// parsers. Bodies are JSON objects when the peer's packet version is above 10,
// else packed little-endian records.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One identity of the identity-array answer: 124 bytes on the wire, the text
// from byte 4.
struct AvIdentity {
    uint32_t length;
    char identity[120];
};
static_assert(sizeof(AvIdentity) == 124, "identity records are 124 bytes on the wire");

// Answer functions handed to the application's callbacks. They must be called
// before the callback returns (the answer is sent when it returns).
// -> 0, or AV_ER_BAD_ARGUMENT for a count without records or no data/text.
typedef int (*AvIdentityArrayResponder)(void *ctx, const AvIdentity *ids, int count, int status);
typedef int (*AvAbilityResponder)(void *ctx, const uint8_t *ability, int size);
typedef int (*AvJsonResponder)(void *ctx, const char *response);

// Cloud-recording request of a "setCloudRecordingEndpoint" JSON request.
struct AvJsonContent {
    char *url;
    int urlLen;
    char *header; // null when the request has no "header"
    int headerLen;
};

enum { AV_JSON_CLOUD_ENDPOINT = 1, AV_JSON_OTHER = 2 };

// The application's callbacks of a server channel; a null callback answers its
// request with AV_ER_PEER_UNSUPPORTED.
struct AvCtrlHandlers {
    // Writes the token (NUL-terminated, at most size bytes) -> status.
    int (*tokenRequest)(int avIndex, const char *identity, const char *description, char *token, int size);
    int (*tokenDelete)(int avIndex, const char *identity);
    void (*identityArrayRequest)(int avIndex, AvIdentityArrayResponder respond, void *ctx);
    void (*abilityRequest)(int avIndex, AvAbilityResponder respond, void *ctx);
    // -> 0 to accept the change; newKey is the KCL authentication key to use.
    int (*changePassword)(int avIndex, const char *account, const char *oldPassword, const char *newPassword,
                          const char *newKey);
    void (*jsonRequest)(int avIndex, const char *request, AvJsonResponder respond, void *ctx);
    // The cloud-recording interface's set-endpoint operation, null when there is
    // no such interface.
    void (*cloudEndpoint)(const AvJsonContent &content);
    // Installs an accepted password change's key in the KCL layer
    // (KCL_Device_Update_Authkey) -> its result.
    int (*updateAuthKey)(const char *key);
};

struct AvCtrlAnswer {
    uint32_t type;
    std::vector<uint8_t> body;
};

constexpr size_t AV_TOKEN_MAX = 1024;
constexpr size_t AV_PASSWORD_FIELD = 257;
extern const char *const AV_CLOUD_ENDPOINT_SUCCESS;

// Answers one internal request (types 38, 40, 48, 50, 52, 54, 56) in the body
// form of the request. -> false when nothing is to be sent: an unknown type, a
// body that does not parse or is short, a JSON body without "Serial", or a
// callback that never called its answer function.
bool avCtrlAnswerRequest(const AvCtrlHandlers &h, int avIndex, bool jsonBodies, uint32_t type, const uint8_t *body,
                         size_t len, AvCtrlAnswer *answer);

// The answer of each request, in its body form (JSON when jsonBodies, with
// the request's "Serial"; else packed). Each -> true with *answer set, or
// false as avCtrlAnswerRequest. A request whose callback is null is answered
// with AV_ER_PEER_UNSUPPORTED.
// Identity array (48 -> 49): the callback answers through its answer function.
bool _handle_identity_array_request(const AvCtrlHandlers &h, int avIndex, bool jsonBodies, const uint8_t *body,
                                    size_t len, AvCtrlAnswer *answer);
// Token (38 -> 39): the token, or AV_ER_TOKEN_TOO_LONG past 1024 characters,
// or AV_ER_BUFFER_TOO_SMALL when it and its NUL exceed "TokenBuffSize".
bool _handle_token_request(const AvCtrlHandlers &h, int avIndex, bool jsonBodies, const uint8_t *body, size_t len,
                           AvCtrlAnswer *answer);
// Token delete (40 -> 41): the callback's result as the status.
bool _handle_token_delete_request(const AvCtrlHandlers &h, int avIndex, bool jsonBodies, const uint8_t *body,
                                  size_t len, AvCtrlAnswer *answer);
// Ability (50 -> 51): the callback's bytes (Base64 in JSON bodies).
bool _handle_ability_request(const AvCtrlHandlers &h, int avIndex, bool jsonBodies, const uint8_t *body, size_t len,
                             AvCtrlAnswer *answer);
// Password change (52 -> 53): a new 8-character key; the callback's non-zero
// result, or else updateAuthKey's, is the error; on 0 the key is answered.
bool _handle_change_password_request(const AvCtrlHandlers &h, int avIndex, bool jsonBodies, const uint8_t *body,
                                     size_t len, AvCtrlAnswer *answer);
// JSON request (56 -> 57): a cloud-recording endpoint goes to cloudEndpoint
// and is answered AV_CLOUD_ENDPOINT_SUCCESS; another function goes to the
// JSON callback; AV_ER_BAD_JSON_REQUEST when the text does not parse (packed
// bodies' errors are answered as type 55).
bool _handle_json_request(const AvCtrlHandlers &h, int avIndex, bool jsonBodies, const uint8_t *body, size_t len,
                          AvCtrlAnswer *answer);
// Set-JSON request (54, packed in either form) -> answer 55 {uint32 result}:
// 0 for a cloud-recording endpoint (passed to cloudEndpoint),
// AV_ER_UNSUPPORTED for another function, AV_ER_BAD_JSON_REQUEST for a text
// that does not parse. -> false for a body shorter than 8 bytes.
bool _gen_set_json_request_ack(const AvCtrlHandlers &h, const uint8_t *body, size_t len, AvCtrlAnswer *answer);

// ---- requester side ----
// One control request of a client and, once answered, what the answer
// carried (outputs valid when error is 0).
struct AvCtrlRequest {
    uint32_t type = 0; // 38, 40, 48, 50, 52 or 56
    std::string identity;
    std::string description;
    uint32_t tokenSize = 0;
    std::string account;
    std::string oldPassword;
    std::string newPassword;
    std::string json; // the JSON request text
    int error = 0;
    int status = 0;
    std::string token;
    std::vector<AvIdentity> identities;
    std::vector<uint8_t> ability;
    std::string key; // new authentication key
    std::string jsonResponse;
};
// The request body of req.type in the peer's form with the request serial
// (JSON bodies); empty for a type that is no control request.
void avCtrlBuildRequest(const AvCtrlRequest &req, bool jsonBodies, int64_t serial, std::vector<uint8_t> *body);
// Each request's body from the fields of req that it carries.
void _gen_token_request(const AvCtrlRequest &req, bool jsonBodies, int64_t serial, std::vector<uint8_t> *body);
void _gen_token_delete_request(const AvCtrlRequest &req, bool jsonBodies, int64_t serial, std::vector<uint8_t> *body);
void _gen_identity_array_request(const AvCtrlRequest &req, bool jsonBodies, int64_t serial, std::vector<uint8_t> *body);
void _gen_ability_request(const AvCtrlRequest &req, bool jsonBodies, int64_t serial, std::vector<uint8_t> *body);
// Account and passwords are cut to 256 bytes each.
void _gen_change_password_request(const AvCtrlRequest &req, bool jsonBodies, int64_t serial,
                                  std::vector<uint8_t> *body);
void _gen_json_request(const AvCtrlRequest &req, bool jsonBodies, int64_t serial, std::vector<uint8_t> *body);

// Reads an answer (types 39..57) into the output fields of *out (error
// first). -> false when it cannot be read; *serial the answer's "Serial"
// (JSON bodies) or -1.
bool avCtrlReadAnswer(uint32_t type, bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial,
                      AvCtrlRequest *out);
// Each answer's reader, as avCtrlReadAnswer: the error and status, and the
// request's results only when the error is 0 (the ability Base64-decoded in
// JSON bodies, the new key, the JSON response text, the identities).
bool _handle_identity_array_request_ack(bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial,
                                        AvCtrlRequest *out);
bool _handle_token_request_ack(bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial, AvCtrlRequest *out);
bool _handle_token_delete_request_ack(bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial,
                                      AvCtrlRequest *out);
bool _handle_ability_request_ack(bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial, AvCtrlRequest *out);
bool _handle_change_password_request_ack(bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial,
                                         AvCtrlRequest *out);
bool _handle_json_request_ack(bool jsonBodies, const uint8_t *body, size_t len, int64_t *serial, AvCtrlRequest *out);

// A new 8-character authentication key over digits and letters from the
// system's random source -> false when the source fails.
bool avCtrlNewAuthKey(char key[9]);

// -> 0 with *kind AV_JSON_CLOUD_ENDPOINT and *content for that function (URL
// from "args"."url", header from "args"."header"), or AV_JSON_OTHER and a null
// content for another "func"; -1 when "func" (or "args"/"url" of the
// cloud-recording function) is missing or the text is no JSON object.
int JsonRequestParser(const char *text, AvJsonContent **content, int *kind);
void JsonContentRelease(int kind, AvJsonContent *content);
// -> 0 when the text is a JSON object with "func", else -1.
int JsonCheckFormat(const char *text);

// Contract of a cloud-recording pull-stream reply.
struct AvVsaasContract {
    char contractType[32];
    int eventRecordingMaxLength;
    int recordingMaxKbps;
    int videoMaxFps;
    int videoMaxHeight;
    int videoMaxWidth;
    char vsaasType[32];
};

// Reads "result" of a cloud-recording service's reply: "url" into *url
// (malloc, the caller frees) and the contract. -> 0, or -1 when a key is
// missing, an integer is not one (or out of int range) or a text does not fit.
int JsonVsaasPullStreamParser(const char *text, char **url, AvVsaasContract *contract);
