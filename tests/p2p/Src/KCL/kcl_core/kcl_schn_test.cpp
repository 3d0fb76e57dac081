// sCHN settings that need no peer: the cipher list and the handshake
// time-out.
#include <gtest/gtest.h>

#include <climits>

#include "kcl_api.h"
#include "kcl_schn.h"

namespace {

class Schn : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(KCL_sCHN_CTX_new(0, &ctx), 0);
        ch = KCL_sCHN_new(ctx, 0, 1);
        ASSERT_NE(ch, nullptr);
    }
    // Also runs when an ASSERT in SetUp failed, so both pointers start as null, which the free
    // functions accept. The channel goes before the context it was made from.
    void TearDown() override
    {
        KCL_sCHN_free(ch);
        KCL_sCHN_CTX_free(ctx);
    }
    KCL_sCHN_CTX *ctx = nullptr;
    KCL_sCHN *ch = nullptr;
};

TEST_F(Schn, OnlyTheKnownSuiteNameEntersTheList)
{
    // Of three names only the middle one is known, so the list is 0x00AE and the ending 0; the
    // shorter "PSK-AES128" is no match.
    ASSERT_EQ(KCL_sCHN_CTX_set_cipher_list(ctx, "FOO-BAR:PSK-AES128-CBC-SHA256:PSK-AES128"), 0);
    const int *list = KCL_sCHN_cipher_list();
    EXPECT_EQ(list[0], 0x00AE);
    EXPECT_EQ(list[1], 0);
    ASSERT_EQ(KCL_sCHN_CTX_set_cipher_list(ctx, "PSK-AES128-CBC-SHA256:PSK-AES128-CBC-SHA256"), 0);
    // Reads through the pointer fetched before the second call, so the list must be rewritten in
    // place. A name given twice is entered twice.
    EXPECT_EQ(list[1], 0x00AE);
    EXPECT_EQ(list[2], 0);
}

TEST_F(Schn, HandshakeTimeOutInSecondsOrMillisecondsAndNegativeMeansNoLimit)
{
    KCL_sCHN_set_dtls_connect_timeout(ch, 5);
    EXPECT_EQ(KCL_sCHN_get_dtls_connect_timeout_ms(ch), 5000u);
    KCL_sCHN_set_dtls_connect_timeout_ms(ch, 1234);
    EXPECT_EQ(KCL_sCHN_get_dtls_connect_timeout_ms(ch), 1234u);
    KCL_sCHN_set_dtls_connect_timeout_ms(ch, -1);
    // -1 reads back as INT_MAX, 2147483647 ms or nearly 25 days.
    EXPECT_EQ(KCL_sCHN_get_dtls_connect_timeout_ms(ch), static_cast<uint32_t>(INT_MAX));
}

TEST_F(Schn, EndpointAndNullArguments)
{
    EXPECT_EQ(KCL_sCHN_is_server(ch), 1);
    KCL_sCHN_CTX *client = nullptr;
    // Endpoint 1 makes a client context; the fixture's 0 makes a server.
    ASSERT_EQ(KCL_sCHN_CTX_new(1, &client), 0);
    KCL_sCHN *c = KCL_sCHN_new(client, 0, 1);
    EXPECT_EQ(KCL_sCHN_is_server(c), 0);
    KCL_sCHN_free(c);
    KCL_sCHN_CTX_free(client);
    EXPECT_EQ(KCL_sCHN_new(nullptr, 0, 1), nullptr);
    EXPECT_EQ(KCL_sCHN_CTX_new(0, nullptr), KCL_ER_INVALID_ARG);
    KCL_sCHN_free(nullptr);
    KCL_sCHN_CTX_free(nullptr);
}

} // namespace
