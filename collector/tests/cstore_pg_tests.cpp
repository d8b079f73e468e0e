/* The PostgreSQL store without a server: which addresses it takes, how an
 * address is shown, and a server that cannot be reached (the running
 * server is met in multinode.py). */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "collector/cstore.h"

namespace {

/* A loopback port that nothing listened on a moment ago. */
uint16_t closed_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (sockaddr *)&a, &len) != 0) {
        if (fd >= 0) close(fd);
        return 1;
    }
    close(fd);
    return ntohs(a.sin_port);
}

TEST(CstorePg, TakesOnlyPostgresqlAddresses)
{
    const struct {
        const char *text;
        int pg;
    } cases[] = {
        {"postgresql://u@127.0.0.1:5432/db", 1},
        {"postgres://u@h/db", 1},
        {"crash.db", 0},
        {"/var/lib/crash/postgresql://x", 0},
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(cstore_pg_where(c.text), c.pg) << c.text;
    EXPECT_EQ(cstore_pg_where(nullptr), 0);
}

TEST(CstorePg, ShownAddressHasNoPassword)
{
    const struct {
        const char *where, *shown;
    } cases[] = {
        {"postgresql://crash:Pa55-w0rd@10.0.0.5:5433/crashes", "postgresql://crash@10.0.0.5:5433/crashes"},
        {"postgresql://crash@db.example/crashes?password=Pa55-w0rd", "postgresql://crash@db.example/crashes"},
        {"postgresql://db.example/crashes", "postgresql://db.example/crashes"},
        {"postgresql://%zz", "postgresql://(not a valid address)"},
    };
    for (const auto &c : cases) {
        char b[256];
        cstore_pg_shown(c.where, b, sizeof b);
        EXPECT_STREQ(b, c.shown) << c.where;
    }
    char small[12];
    cstore_pg_shown(cases[0].where, small, sizeof small);
    EXPECT_EQ(std::string(small), "postgresql:");
}

/* Nothing listens on the port: the open fails as "unavailable", quickly,
 * and neither its explanation nor the store's says the password. */
TEST(CstorePg, UnreachableServerIsUnavailableAndQuiet)
{
    const uint16_t port = closed_port();
    const std::string where =
        "postgresql://crash:Pa55-w0rd@127.0.0.1:" + std::to_string(port) + "/crashes?connect_timeout=2";
    std::unique_ptr<Store> self;
    const char *err = nullptr;
    EXPECT_EQ(cstore_open_pg(where.c_str(), true, &self, &err), CSTORE_UNAVAILABLE);
    EXPECT_EQ(self, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(err).find("Pa55-w0rd"), std::string::npos) << err;
    EXPECT_NE(std::string(err), "");
    EXPECT_EQ(cstore_open_pg("postgresql://%zz", true, &self, &err), CSTORE_FAIL);
    EXPECT_EQ(cstore_open_pg(nullptr, true, &self, &err), CSTORE_BADARG);
}

} // namespace
