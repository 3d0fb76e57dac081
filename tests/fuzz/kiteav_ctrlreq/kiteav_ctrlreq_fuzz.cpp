// A server's answering of control requests, fed one request body as the
// receive side hands it over: byte 0 picks the request type (low three bits),
// the body form (bit 3) and whether the application registered callbacks
// (bit 4); the rest is the body. An answer must be of the request's answer
// type (or the packed JSON error type), and a JSON answer must parse and
// carry "Serial" and "ErrorCode". The JSON request parsers see the body as
// text, and so does the cloud-recording reply parser.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../fuzz_require.h"
#include "KiteAV_ctrlreq.h"
#include "KiteAV_newpkt.h"
#include "riruri_json.h"

namespace {

int token(int, const char *, const char *, char *out, int size)
{
    // Writes as much as the size allows and one byte more, as a careless
    // application might.
    int n = size < 0 ? 0 : size > 1025 ? 1025 : size;
    memset(out, 'k', size_t(n));
    return 1;
}

int tokenDelete(int, const char *identity) { return int(strlen(identity)); }

void identities(int, AvIdentityArrayResponder respond, void *ctx)
{
    AvIdentity ids[3] = {{1, "a"}, {2, "bb"}, {0, {}}};
    memset(ids[2].identity, 'z', sizeof ids[2].identity); // no NUL in the field
    respond(ctx, ids, 3, 0);
}

void ability(int, AvAbilityResponder respond, void *ctx)
{
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    respond(ctx, bytes, sizeof bytes);
}

int changePassword(int, const char *account, const char *, const char *, const char *key)
{
    require(strlen(key) == 8);
    return account[0] == 'x' ? -1 : 0;
}

void json(int, const char *request, AvJsonResponder respond, void *ctx) { respond(ctx, request); }

void cloud(const AvJsonContent &c) { require(c.url != nullptr && int(strlen(c.url)) == c.urlLen); }

int install(const char *key) { return key[0] == '0' ? -3 : 0; }

const uint32_t kTypes[8] = {AVNEW_IO_TOKEN_REQUEST,   AVNEW_IO_TOKEN_DELETE,    AVNEW_IO_IDENTITY_REQUEST,
                            AVNEW_IO_ABILITY_REQUEST, AVNEW_IO_CHANGE_PASSWORD, AVNEW_IO_SET_JSON,
                            AVNEW_IO_JSON_REQUEST,    AVNEW_IO_SERVER_RESET};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t type = kTypes[data[0] & 7];
    bool jsonBodies = (data[0] & 8) != 0;
    AvCtrlHandlers h{};
    if (data[0] & 16)
        h = AvCtrlHandlers{token, tokenDelete, identities, ability, changePassword, json, cloud, install};
    AvCtrlAnswer a;
    if (avCtrlAnswerRequest(h, 0, jsonBodies, type, data + 1, size - 1, &a)) {
        require(a.type == type + 1 || a.type == AVNEW_IO_SET_JSON_ACK);
        if (jsonBodies && type != AVNEW_IO_SET_JSON) {
            std::string text(a.body.begin(), a.body.end());
            RiruriJson o = nullptr;
            int64_t v = 0;
            require(Riruri_Json_Obj_Create_From_String(text.c_str(), &o) == 0);
            require(Riruri_Json_Obj_Get_Sub_Obj_Int(o, "Serial", &v) == 0);
            require(Riruri_Json_Obj_Get_Sub_Obj_Int(o, "ErrorCode", &v) == 0);
            Riruri_Json_Obj_Release(o);
        } else {
            require(a.body.size() >= 4);
        }
    }

    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    AvJsonContent *content = nullptr;
    int kind = 0;
    if (JsonRequestParser(text.c_str(), &content, &kind) == 0) {
        require(JsonCheckFormat(text.c_str()) == 0);
        require((kind == AV_JSON_CLOUD_ENDPOINT) == (content != nullptr));
        JsonContentRelease(kind, content);
    }
    char *url = nullptr;
    AvVsaasContract contract;
    if (JsonVsaasPullStreamParser(text.c_str(), &url, &contract) == 0) {
        require(url != nullptr && memchr(contract.contractType, 0, sizeof contract.contractType) != nullptr &&
                memchr(contract.vsaasType, 0, sizeof contract.vsaasType) != nullptr);
        free(url);
    }
    return 0;
}
