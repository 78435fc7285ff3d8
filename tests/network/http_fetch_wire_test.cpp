// The fetch against a scripted server: exact request bytes, the error texts, and answers built
// to hurt.

#include <gtest/gtest.h>

#include "network/http_auth.h"
#include "network/http_fetch.h"
#include "network/tcp_client.h"
#include "tests/network/crypto_skip.h"
#include "tests/network/http_test_server.h"
#include "tests/network/tcp_test_peer.h"

namespace kyt {
namespace {

using test::TScriptedReply;
using test::TScriptedServer;
using After = TScriptedReply::After;
using namespace std::chrono_literals;

const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kCommonHeaders =
    "Accept: text/html, */*\r\nAccept-Encoding: identity\r\nUser-Agent: KYT2/Win32\r\n";

std::string Fetch(const std::string& url, THTTPFetchParams params = {}) {
  return HTTPGet(url, params);
}

// The message of what the fetch raises; fails the test when it returns.
std::string FetchError(const std::string& url, THTTPFetchParams params = {}) {
  try {
    HTTPGet(url, params);
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "the fetch of " << url << " succeeded";
  return {};
}

TEST(HTTPFetchWireTest, RequestLineAndHeadersInTheirOrder) {
  TScriptedServer server(kOK);
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(server.Port()) + "/a?b=1#frag"), "ok");
  EXPECT_EQ(server.Requests().at(0),
            "GET /a?b=1 HTTP/1.1\r\nHost: " + server.Address() + "\r\n" + kCommonHeaders + "\r\n");
}

TEST(HTTPFetchWireTest, PortEightyStaysOutOfTheHostHeaderAndEmptyPathIsSlash) {
  // Port 80 itself may not be ours to listen on, so the server plays a proxy: the request line
  // then shows the absolute URL, and the Host header is the same as without one.
  TScriptedServer proxy(kOK);
  THTTPFetchParams params;
  params.ProxyServer = "127.0.0.1";
  params.ProxyPort = proxy.Port();
  EXPECT_EQ(Fetch("h.example", params), "ok");
  EXPECT_EQ(Fetch("http://h.example:8080/a?b=1", params), "ok");
  EXPECT_EQ(proxy.Requests().at(0),
            "GET http://h.example/ HTTP/1.1\r\nHost: h.example\r\n" + kCommonHeaders + "\r\n");
  EXPECT_EQ(proxy.Requests().at(1),
            "GET http://h.example:8080/a?b=1 HTTP/1.1\r\nHost: "
            "h.example:8080\r\n" +
                kCommonHeaders + "\r\n");
}

TEST(HTTPFetchWireTest, BasicAuthenticationWithEmptyPasswordIsSentButNotRetried) {
  TScriptedServer server(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
      "Content-Length: 0\r\n\r\n");
  THTTPFetchParams params;
  params.BasicAuth = true;
  params.User = "user";
  try {
    Fetch("http://" + server.Address() + "/", params);
    FAIL() << "a 401 answer passed";
  } catch (const EHTTPError& e) {
    EXPECT_EQ(e.Code(), 401);
    EXPECT_STREQ(e.what(), "HTTP/1.1 401 Unauthorized");
  }
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].find("\r\nAuthorization: Basic dXNlcjo=\r\n"), std::string::npos);
}

TEST(HTTPFetchWireTest, ProxyCredentialsGoOnlyToTheProxyWhenAUserIsSet) {
  TScriptedServer proxy(kOK);
  THTTPFetchParams params;
  params.ProxyServer = "127.0.0.1";
  params.ProxyPort = proxy.Port();
  Fetch("http://h.example/", params);
  params.ProxyUser = "pu";
  params.ProxyPassword = "pp";
  params.ProxyBasicAuth = true;
  Fetch("http://h.example/", params);
  EXPECT_EQ(proxy.Requests().at(0).find("Proxy-Authorization"), std::string::npos);
  EXPECT_NE(proxy.Requests().at(1).find("\r\nProxy-Authorization: Basic cHU6cHA=\r\n"),
            std::string::npos);
}

TEST(HTTPFetchWireTest, CredentialsInTheURLReplaceTheConfiguredOnes) {
  TScriptedServer server(kOK);
  THTTPFetchParams params;
  params.BasicAuth = true;
  params.User = "configured";
  params.Password = "secret";
  Fetch("http://url%20user:p%40ss@" + server.Address() + "/", params);
  // "url user:p@ss"
  EXPECT_NE(server.Requests().at(0).find("Authorization: Basic dXJsIHVzZXI6cEBzcw==\r\n"),
            std::string::npos);
}

TEST(HTTPFetchWireTest, HttpsFailsBeforeAnythingIsSentWithOrWithoutAProxy) {
  TScriptedServer proxy(kOK);
  EXPECT_EQ(FetchError("https://127.0.0.1:" + std::to_string(proxy.Port()) + "/"),
            "IOHandler value is not valid");
  THTTPFetchParams params;
  params.ProxyServer = "127.0.0.1";
  params.ProxyPort = proxy.Port();
  params.ProxyUser = "pu";
  params.ProxyPassword = "pp";
  params.ProxyBasicAuth = true;
  EXPECT_EQ(FetchError("https://h.example/", params), "IOHandler value is not valid");
  EXPECT_EQ(proxy.Connections(), 0);
}

TEST(HTTPFetchWireTest, ErrorTexts) {
  EXPECT_EQ(FetchError("ftp://127.0.0.1/x"), "Unknown Protocol");
  {
    TScriptedServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nerror pg");
    try {
      Fetch("http://" + server.Address() + "/missing");
      FAIL();
    } catch (const EHTTPError& e) {
      EXPECT_EQ(e.Code(), 404);
      EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
    }
  }
  {
    TScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
    EXPECT_EQ(FetchError("http://" + server.Address() + "/"), "Connection Closed Gracefully.");
  }
  {
    TScriptedServer server("HTTP/1.1 200 OK\r\nContent-");
    EXPECT_EQ(FetchError("http://" + server.Address() + "/"), "Connection Closed Gracefully.");
  }
  {
    TScriptedServer server([](const std::string&, int) {
      return TScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nslow", After::Stall};
    });
    THTTPFetchParams params;
    params.ReadTimeout = 200ms;
    EXPECT_EQ(FetchError("http://" + server.Address() + "/", params), "Read timed out.");
  }
  {
    test::TcpSilentPeer silent;
    THTTPFetchParams params;
    params.ConnectTimeout = 200ms;
    EXPECT_EQ(FetchError("http://127.0.0.1:" + std::to_string(silent.Port()) + "/", params),
              "Connect timed out.");
  }
  {
    const uint16_t closed = [] {
      test::TcpTestPeer peer;
      return peer.Port();
    }();
    try {
      Fetch("http://127.0.0.1:" + std::to_string(closed) + "/");
      FAIL();
    } catch (const ESocketError& e) {
      EXPECT_EQ(e.Code(), net::kConnectionRefused);
      EXPECT_EQ(e.what(), "Socket Error # " + std::to_string(net::kConnectionRefused) + ": " +
                              net::ErrorText(net::kConnectionRefused));
    }
  }
  THTTPFetchParams params;
  params.ProxyServer = "127.0.0.1";
  params.ProxyPort = 70000;
  EXPECT_EQ(FetchError("http://h.example/", params), "Invalid port: 70000");
}

TEST(HTTPFetchWireTest, BodyFramings) {
  {
    TScriptedServer server(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;ext=1\r\nhello\r\n0006\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n");
    EXPECT_EQ(Fetch("http://" + server.Address() + "/"), "hello world");
  }
  {
    TScriptedServer server(
        std::string("HTTP/1.0 200 OK\r\n\r\n\0until\xff"
                    "close",
                    31));
    EXPECT_EQ(Fetch("http://" + server.Address() + "/"), std::string("\0until\xff"
                                                                     "close",
                                                                     12));
  }
  {
    // 204 has no body even when the server claims one.
    TScriptedServer server("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(Fetch("http://" + server.Address() + "/"), "");
  }
}

TEST(HTTPFetchWireTest, InterimAnswersAreSkipped) {
  TScriptedServer server(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ(Fetch("http://" + server.Address() + "/"), "x");
}

// ---- Redirects ----

TEST(HTTPFetchWireTest, RedirectReusesTheConnectionOnlyWhenKeptOpenOnTheSameHost) {
  TScriptedServer server([](const std::string& request, int) {
    if (request.starts_with("GET /dir/first ")) {
      return TScriptedReply{
          "HTTP/1.1 302 Found\r\nLocation: second\r\nContent-Length: 3\r\n\r\nabc",
          After::KeepOpen};
    }
    return TScriptedReply{kOK};
  });
  EXPECT_EQ(Fetch("http://" + server.Address() + "/dir/first"), "ok");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_TRUE(server.Requests()[1].starts_with("GET /dir/second HTTP/1.1\r\n"));
  EXPECT_EQ(server.Connections(), 1);
}

// An answer to one server's challenge is that server's: the redirect to another server goes
// without it, whichever scheme computed it.
TEST(HTTPFetchWireTest, ChallengeAnswersStayWithTheirServerAcrossARedirect) {
  if (test::NoCryptoLibraryOnWindows())
    GTEST_SKIP() << test::kNoCryptoLibrary;
  std::string type2("NTLMSSP\0\2\0\0\0", 12);
  type2 += std::string(8, '\0') + std::string("\x01\x02\0\0", 4) +
           "\x01\x23\x45\x67\x89\xab\xcd\xef" + std::string(8, '\0');
  struct {
    std::string Scheme;
    std::vector<std::string> Challenges;
  } cases[] = {
      {"Digest", {"Digest realm=\"r\", nonce=\"n\""}},
      {"NTLM", {"NTLM", "NTLM " + Base64Encode(type2)}},
  };
  for (const auto& c : cases) {
    TScriptedServer other(kOK);
    TScriptedServer first([&](const std::string&, int index) {
      if (static_cast<size_t>(index) < c.Challenges.size()) {
        return TScriptedReply{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " +
                                  c.Challenges[index] + "\r\nContent-Length: 0\r\n\r\n",
                              After::KeepOpen};
      }
      return TScriptedReply{"HTTP/1.1 302 Found\r\nLocation: http://" + other.Address() +
                                "/landing\r\nContent-Length: 0\r\n\r\n",
                            After::KeepOpen};
    });
    THTTPFetchParams params;
    params.User = "DOM\\user";
    params.Password = "secret";
    EXPECT_EQ(Fetch("http://" + first.Address() + "/start", params), "ok") << c.Scheme;
    ASSERT_EQ(first.Requests().size(), c.Challenges.size() + 1) << c.Scheme;
    EXPECT_NE(first.Requests().back().find("\r\nAuthorization: " + c.Scheme + " "),
              std::string::npos)
        << first.Requests().back();
    ASSERT_EQ(other.Requests().size(), 1u) << c.Scheme;
    EXPECT_EQ(other.Requests()[0].find("Authorization"), std::string::npos) << other.Requests()[0];
  }
}

TEST(HTTPFetchWireTest, RedirectAfterConnectionCloseOpensANewConnection) {
  TScriptedServer server([](const std::string& request, int) {
    if (request.starts_with("GET /first ")) {
      return TScriptedReply{
          "HTTP/1.1 301 Moved\r\nLocation: /second\r\nConnection: close\r\n"
          "Content-Length: 0\r\n\r\n",
          After::KeepOpen};
    }
    return TScriptedReply{kOK};
  });
  EXPECT_EQ(Fetch("http://" + server.Address() + "/first"), "ok");
  EXPECT_EQ(server.Connections(), 2);
}

TEST(HTTPFetchWireTest, LocationOnASuccessIsARedirectToo) {
  TScriptedServer server([](const std::string& request, int) {
    if (request.starts_with("GET /created ")) {
      return TScriptedReply{"HTTP/1.1 201 Created\r\nLocation: /page\r\nContent-Length: 0\r\n\r\n"};
    }
    return TScriptedReply{kOK};
  });
  EXPECT_EQ(Fetch("http://" + server.Address() + "/created"), "ok");
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HTTPFetchWireTest, NotModifiedWithoutLocationFails) {
  TScriptedServer server("HTTP/1.1 304 Not Modified\r\n\r\n");
  EXPECT_EQ(FetchError("http://" + server.Address() + "/"), "HTTP/1.1 304 Not Modified");
}

// A request that met the server's close of a kept-alive connection goes once more on a new
// one; one whose answer had begun may have been acted on and does not.
TEST(HTTPFetchWireTest, AKeptAliveConnectionTheServerClosedIsReplacedOnce) {
  for (const std::string begun : {"", "HTTP/1.1 200 OK\r\nContent-"}) {
    TScriptedServer server([&](const std::string&, int index) {
      if (index == 0) {
        return TScriptedReply{"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n",
                              After::KeepOpen};
      }
      if (index == 1)
        return TScriptedReply{begun, After::Close};  // the server's close met the request
      return TScriptedReply{kOK};
    });
    if (begun.empty()) {
      EXPECT_EQ(Fetch("http://" + server.Address() + "/"), "ok");
      ASSERT_EQ(server.Requests().size(), 3u);
      EXPECT_EQ(server.Requests()[1], server.Requests()[2]);
      EXPECT_EQ(server.Connections(), 2);
    } else {
      FetchError("http://" + server.Address() + "/");
      EXPECT_EQ(server.Requests().size(), 2u);
    }
  }
}

TEST(HTTPFetchWireTest, ConfiguredCredentialsStayWithTheirHost) {
  // Another host, and the same host on another port.
  for (const char* otherHost : {"127.0.0.2", "127.0.0.1"}) {
    TScriptedServer other(
        [](const std::string&, int) {
          return TScriptedReply{
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
              "Content-Length: 0\r\n\r\n"};
        },
        otherHost);
    TScriptedServer first([&](const std::string& request, int) {
      const std::string own = request.starts_with("GET /own ") ? "u:p@" : "";
      return TScriptedReply{"HTTP/1.1 302 Found\r\nLocation: http://" + own + other.Address() +
                            "/\r\nContent-Length: 0\r\n\r\n"};
    });
    for (const bool basic : {true, false}) {
      THTTPFetchParams params;
      params.BasicAuth = basic;
      params.User = "user";
      params.Password = "secret";
      EXPECT_EQ(FetchError("http://" + first.Address() + "/", params), "HTTP/1.1 401 Unauthorized");
      if (basic) {
        // Where they belong, they go from the first request.
        EXPECT_NE(first.Requests().back().find("Authorization: Basic dXNlcjpzZWNyZXQ="),
                  std::string::npos);
        // An address with credentials of its own is answered with them.
        FetchError("http://" + first.Address() + "/own", params);
        EXPECT_NE(other.Requests().back().find("Authorization: Basic dTpw\r\n"), std::string::npos);
      }
    }
    // The other host never saw the password: neither sent along nor given to its 401. Only the
    // credentials of its own address reached it.
    int without = 0;
    for (const auto& request : other.Requests()) {
      EXPECT_EQ(request.find("dXNlcjpzZWNyZXQ="), std::string::npos) << request;
      without += request.find("Authorization") == std::string::npos;
    }
    EXPECT_EQ(without, 2) << otherHost;
  }
}

TEST(HTTPFetchWireTest, ACookieWithALineBreakIsNotSentBack) {
  TScriptedServer server([](const std::string& request, int) {
    if (request.starts_with("GET / ")) {
      return TScriptedReply{
          "HTTP/1.1 302 Found\r\nLocation: /next\r\nSet-Cookie: a=b\rX-Evil: 1\r\n"
          "Set-Cookie: c=d\r\nContent-Length: 0\r\n\r\n"};
    }
    return TScriptedReply{kOK};
  });
  EXPECT_EQ(Fetch("http://" + server.Address() + "/"), "ok");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_NE(server.Requests()[1].find("\r\nCookie: c=d\r\n"), std::string::npos)
      << server.Requests()[1];
}

// ---- Hostile answers ----

struct THostileCase {
  std::string Name;
  std::string Answer;
  std::string Error;
};

TEST(HTTPFetchWireTest, HostileAnswersEndInAClearError) {
  THTTPLimits limits;
  limits.Body = 1000;
  const std::vector<THostileCase> cases = {
      {"long status line", "HTTP/1.1 200 " + std::string(10000, 'x'), "HTTP status line too long."},
      {"long header line", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x') + "\r\n\r\n",
       "HTTP header line too long."},
      {"header flood",
       "HTTP/1.1 200 OK\r\n" +
           [] {
             std::string many;
             for (int i = 0; i < 300; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
             return many;
           }(),
       "Too many HTTP header lines."},
      {"no status line", "<html>hello</html>\r\n\r\n", "Invalid HTTP status line."},
      {"chunk size digits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(17, 'f') + "\r\n",
       "Invalid chunk size."},
      {"chunk size overflow of the total",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n"
       "ffffffffffffffff\r\n",
       "Page exceeds the size limit of 1000 bytes."},
      {"negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n",
       "Invalid chunk size."},
      {"chunk without its line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n",
       "Invalid chunk size."},
      {"content length overflow",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "Invalid Content-Length."},
      {"negative content length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "Invalid Content-Length."},
      {"conflicting content lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       "Invalid Content-Length."},
      {"content length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n",
       "Page exceeds the size limit of 1000 bytes."},
      {"endless body", "HTTP/1.0 200 OK\r\n\r\n" + std::string(2000, 'x'),
       "Page exceeds the size limit of 1000 bytes."},
      {"interim flood",
       [] {
         std::string many;
         for (int i = 0; i < 20; ++i) many += "HTTP/1.1 102 Processing\r\n\r\n";
         return many;
       }(),
       "Too many interim HTTP answers."},
  };
  for (const auto& c : cases) {
    TScriptedServer server([&c](const std::string&, int) {
      return TScriptedReply{c.Answer, After::Stall};
    });
    THTTPFetchParams params;
    params.Limits = limits;
    params.ReadTimeout = 2s;
    EXPECT_EQ(FetchError("http://" + server.Address() + "/", params), c.Error) << c.Name;
  }
}

TEST(HTTPFetchWireTest, TricklingServerIsBoundedByTheLimitsNotTheReadTimeOut) {
  // Every wait gets a byte well within the read time-out, so only the line limit ends it.
  TScriptedServer server([](const std::string&, int) {
    return TScriptedReply{"HTTP/1.1 200 " + std::string(200, 'x'), After::Stall, 2ms};
  });
  THTTPFetchParams params;
  params.ReadTimeout = 2s;
  params.Limits.StatusLine = 60;
  EXPECT_EQ(FetchError("http://" + server.Address() + "/", params), "HTTP status line too long.");
}

TEST(HTTPFetchWireTest, TheDeadlineGrowsWithTheBytesThatArriveButEndsATrickle) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'x');
  struct TCase {
    std::chrono::milliseconds Pace;
    bool Arrives;
  };
  // The deadline: 300 ms plus 10 ms for every byte that came.
  for (const TCase c : {TCase{1ms, true}, TCase{50ms, false}}) {
    TScriptedServer server([&](const std::string&, int) {
      return TScriptedReply{answer, After::Close, c.Pace};
    });
    THTTPFetchParams params;
    params.Deadline = 300ms;
    params.DeadlineBytesPerSecond = 100;
    if (c.Arrives) {
      EXPECT_EQ(Fetch("http://" + server.Address() + "/", params), std::string(300, 'x'));
    } else {
      EXPECT_EQ(FetchError("http://" + server.Address() + "/", params), "Read timed out.");
    }
  }
}

TEST(HTTPFetchWireTest, TrickledAnswerStillArrivesWhole) {
  TScriptedServer server([](const std::string&, int) {
    return TScriptedReply{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", After::Close,
        1ms};
  });
  EXPECT_EQ(Fetch("http://" + server.Address() + "/"), "abc");
}

TEST(HTTPFetchWireTest, RedirectLoopEndsAtTheLimit) {
  TScriptedServer server([](const std::string&, int) {
    return TScriptedReply{"HTTP/1.1 302 Again\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n",
                          After::KeepOpen};
  });
  EXPECT_EQ(FetchError("http://" + server.Address() + "/loop"), "HTTP/1.1 302 Again");
  EXPECT_EQ(server.Requests().size(), 15u);
}

TEST(HTTPFetchWireTest, LocationWithRawSpacesAndBytesIsEscaped) {
  TScriptedServer server([](const std::string& request, int) {
    if (request.starts_with("GET / ")) {
      return TScriptedReply{"HTTP/1.1 302 Found\r\nLocation: /a b\xc3\xa4\r\n\r\n"};
    }
    return TScriptedReply{kOK};
  });
  EXPECT_EQ(Fetch("http://" + server.Address() + "/"), "ok");
  EXPECT_TRUE(server.Requests().at(1).starts_with("GET /a%20b%C3%A4 HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace kyt
