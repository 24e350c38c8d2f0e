#include "platform/tnetwork_access_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "platform/curl_exception.h"
#include "platform/error_of_for_test.h"
#include "platform/interruption.h"
#include "platform/tbuffer.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zor::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zor::test::HttpTestServer;
using ZorErrorReporting::test::ScopedEnv;

class NetworkTest : public ::testing::Test {
 protected:
  void TearDown() override { TNetworkAccessManager::SetCustomProxy(nullptr); }

  TNetworkRequest Request(const std::string& path) const {
    return TNetworkRequest(TUrl(TString(server_.Url(path))));
  }
  static std::shared_ptr<TNetworkSession> Session() { return std::make_shared<TNetworkSession>(); }

  // The echo route's JSON answer for a finished reply.
  static QJsonObject Echo(TNetworkReply& reply) {
    EXPECT_TRUE(reply.WaitForFinished(10000));
    EXPECT_EQ(reply.GetStatusCode(), 200);
    reply.Open(OpenMode::Read);
    return QJsonDocument::fromJson(QByteArray::fromStdString(reply.ReadAll())).object();
  }
  // The CurlException that finishing `reply` throws; without one the test
  // ends in a failure.
  static CurlException CurlFailure(TNetworkReply& reply) {
    try {
      reply.WaitForFinished(20000);
    } catch (const CurlException& e) {
      return e;
    }
    throw std::logic_error("the reply finished without a CurlException");
  }

  HttpTestServer server_;
  TNetworkAccessManager manager_;
};

// A file read error cannot be provoked on demand; this device fails the way
// one would, halfway through the body.
class FailingDevice : public TBuffer {
 public:
  FailingDevice() : TBuffer(std::string(100000, 'b')) { Open(OpenMode::Read); }
  int64_t Read(char* data, int64_t maxSize) override {
    if (Pos() > 0) throw std::runtime_error("disk gone");
    return TBuffer::Read(data, std::min<int64_t>(maxSize, 1000));
  }
};

// The Content-Type the crash server's requests set, or leave out, is seen
// end to end in crash_server_protocol_test.cc.
TEST_F(NetworkTest, MethodsBodiesAndHeadersRoundTrip) {
  struct Case {
    const char* method;
    std::string body;
    std::vector<const char*> headerLines;
    const char* header;  // a request header the server must (not) see
    std::optional<QString> value;
  };
  const std::string binary("a\0b\r\n\xff", 6);
  const Case cases[] = {
      {"GET", "", {"X-Trace: 42"}, "x-trace", "42"},
      {"POST", "", {}, "content-length", "0"},
      {"PUT", binary, {"X-Empty;"}, "x-empty", ""},
      {"PUT", "", {}, "content-length", "0"},
      {"PUT", "p", {}, "expect", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.header);
    TNetworkRequest request = Request("/echo");
    for (const char* line : c.headerLines) request.AddHeader(line);
    // An empty body is left closed: a device never opened sends nothing.
    TBuffer body(c.body);
    if (!c.body.empty()) body.Open(OpenMode::ReadWrite);
    std::shared_ptr<TNetworkReply> reply =
        c.method == std::string("GET")    ? manager_.Get(request, Session())
        : c.method == std::string("POST") ? manager_.Post(request, Session(), body)
                                          : manager_.Put(request, Session(), body);
    const QJsonObject echo = Echo(*reply);
    EXPECT_EQ(echo["method"].toString().toStdString(), c.method);
    EXPECT_EQ(echo["body"].toString().toLatin1().toStdString(), c.body);
    EXPECT_EQ(zor::test::EchoedHeader(echo, c.header), c.value);
  }
}

TEST_F(NetworkTest, StatusBodyHeadersAndCallback) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/status/201", 201, "body of 201"},
      {"/status/404", 404, "body of 404"},
      {"/status/403?empty", 403, ""},
      {"/large/1000001", 200, std::string(1000001, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = manager_.Get(Request(c.path), Session());
    int calls = 0;
    std::string seen;
    reply->SetReplyCallback([&](TNetworkReply& r, uint64_t bytes) {
      ++calls;
      EXPECT_EQ(r.GetStatusCode(), c.status);  // known before the body is read
      seen.resize(bytes);
      seen.resize(static_cast<size_t>(r.Read(seen.data(), static_cast<int64_t>(bytes))));
    });
    ASSERT_TRUE(reply->Open(OpenMode::ReadWrite));
    EXPECT_TRUE(reply->WaitForFinished(10000));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reply->GetStatusCode(), c.status);
    EXPECT_TRUE(seen == c.body);
    EXPECT_EQ(reply->GetErrorString().isEmpty(), TNetworkReply::IsSuccessStatus(c.status));
    if (c.path.rfind("/status", 0) == 0) {
      EXPECT_EQ(reply->GetHeader("etag"), TString("\"tag-1\""));
      EXPECT_EQ(reply->GetHeader("KEY-ID"), TString("k7"));
    }
    EXPECT_EQ(reply->GetHeader("no-such-header"), TString());
  }
}

// A silent server ends the wait through the time-out, or, without one,
// through the stall limit.
TEST_F(NetworkTest, TimeOutLeavesStatusZeroWithoutCallback) {
  const struct {
    int64_t timeoutMs;
    int stallSeconds;
  } cases[] = {{300, 0}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stallSeconds);
    TNetworkRequest request = Request("/delay");
    request.SetStallLimit(c.stallSeconds);
    auto reply = manager_.Get(request, Session());
    bool called = false;
    reply->SetReplyCallback([&](TNetworkReply&, uint64_t) { called = true; });
    reply->Open(OpenMode::ReadWrite);
    EXPECT_FALSE(reply->WaitForFinished(c.timeoutMs));
    EXPECT_EQ(reply->GetStatusCode(), 0);
    EXPECT_FALSE(called);
    EXPECT_FALSE(reply->GetErrorString().isEmpty());
    EXPECT_EQ(reply->Size(), 0);
  }
}

// A signal that arrives while the server keeps silent (raised once the
// whole body is out) ends the transfer, and no request starts after it.
TEST_F(NetworkTest, InterruptionEndsTheTransferAndRefusesTheNext) {
  Interruption::Install();
  TBuffer body(std::string(1000, 'b'));
  body.Open(OpenMode::Read);
  TNetworkRequest request = Request("/delay");
  request.SetUploadProgressCallback([](int64_t sent, int64_t total) {
    if (total > 0 && sent == total && !Interruption::Requested()) raise(SIGTERM);
  });
  auto reply = manager_.Put(request, Session(), body);
  reply->Open(OpenMode::ReadWrite);
  try {
    reply->WaitForFinished(0);
    ADD_FAILURE() << "not interrupted";
  } catch (const RunInterrupted& e) {
    EXPECT_EQ(e.Signal(), SIGTERM);
  }
  auto next = manager_.Get(Request("/echo"), Session());
  next->Open(OpenMode::ReadWrite);
  EXPECT_THROW(next->WaitForFinished(10000), RunInterrupted);
  Interruption::ResetForTest();
}

TEST_F(NetworkTest, TransportFailuresAndRefusedSchemesThrow) {
  // A body over the limit fails the transfer before the callback sees it.
  auto large = manager_.Get(Request("/large/" + std::to_string(TNetworkReply::kMaxBodyBytes + 1)),
                            Session());
  large->SetReplyCallback([](TNetworkReply&, uint64_t) { ADD_FAILURE() << "callback ran"; });
  large->Open(OpenMode::ReadWrite);
  EXPECT_THAT(CurlFailure(*large).what(), HasSubstr("larger than 1048576 bytes"));
  // So is one header line over the transport's limit, which it calls a want
  // of memory.
  EXPECT_THAT(CurlFailure(*manager_.Get(Request("/header/200000"), Session())).what(),
              HasSubstr("A reply header is longer than"));

  const std::string refused =
      "http://127.0.0.1:" + std::to_string(zor::test::UnusedLoopbackPort()) + "/x";
  const auto unreached =
      CurlFailure(*manager_.Get(TNetworkRequest(TUrl(TString(refused))), Session()));
  EXPECT_THAT(unreached.what(), HasSubstr(refused));
  EXPECT_THAT(unreached.what(), HasSubstr(std::strerror(ECONNREFUSED)));
  EXPECT_FALSE(unreached.CurlError().isEmpty());

  // Thrown inside the transport's read callback, or by the reply callback
  // after the transfer: either comes out unchanged.
  FailingDevice body;
  auto put = manager_.Put(Request("/echo"), Session(), body);
  EXPECT_EQ(zor::test::ErrorOf([&] { put->WaitForFinished(10000); }), "disk gone");
  auto get = manager_.Get(Request("/status/503"), Session());
  get->SetReplyCallback([](TNetworkReply&, uint64_t) { throw std::runtime_error("callback"); });
  get->Open(OpenMode::ReadWrite);
  EXPECT_EQ(zor::test::ErrorOf([&] { get->WaitForFinished(10000); }), "callback");

  // Only http and https, and only the URL asked for: a PUT to a file:// URL,
  // directly or through a redirect, would write its body to that file.
  const zor::test::ScopedTempDir dir;
  const std::string target = "file://" + dir.Sub("written");
  TBuffer part(std::string("part bytes"));
  part.Open(OpenMode::Read);
  const TNetworkRequest direct(TUrl(TString(target + "?secret=1")));
  const auto refusal = CurlFailure(*manager_.Put(direct, Session(), part));
  EXPECT_EQ(refusal.CurlCode(), CurlException::kRefusedScheme);
  EXPECT_THAT(refusal.what(), Not(HasSubstr("secret")));
  for (const std::string& location : {target, server_.Url("/echo")}) {
    part.Seek(0);
    auto redirected = manager_.Put(Request("/redirect?" + location), Session(), part);
    EXPECT_TRUE(redirected->WaitForFinished(10000));
    EXPECT_EQ(redirected->GetStatusCode(), 302) << location;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("written")));
}

// With no proxy configured the environment's proxy is used; a configured
// proxy overrides the environment, no_proxy included.
TEST_F(NetworkTest, ProxyFromConfigurationOrEnvironment) {
  const std::string dead = "127.0.0.1:" + std::to_string(zor::test::UnusedLoopbackPort());
  const std::string target = "http://" + dead + "/echo";
  const std::string serverProxy = "http://127.0.0.1:" + std::to_string(server_.Port());
  struct Case {
    std::string httpProxy;
    const char* noProxy;  // nullptr: unset
    bool customProxy;     // the echo server as the configured proxy
    bool reachesServer;
  };
  const Case cases[] = {
      {serverProxy, nullptr, false, true},
      {serverProxy, "*", false, false},
      {"http://" + dead, "*", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.httpProxy << " " << c.noProxy << " " << c.customProxy);
    const ScopedEnv proxy("http_proxy", c.httpProxy);
    const ScopedEnv noProxy("no_proxy",
                            c.noProxy ? std::optional<std::string>(c.noProxy) : std::nullopt);
    if (c.customProxy) {
      TNetworkAccessManager::SetCustomProxy(std::make_shared<QNetworkProxy>(
          QNetworkProxy::HttpProxy, "127.0.0.1", static_cast<quint16>(server_.Port())));
    }
    auto reply = manager_.Get(TNetworkRequest(TUrl(TString(target))), Session());
    if (c.reachesServer) {
      EXPECT_EQ(Echo(*reply)["path"].toString().toStdString(), target);
    } else {
      EXPECT_THROW(reply->WaitForFinished(10000), CurlException);
    }
    TNetworkAccessManager::SetCustomProxy(nullptr);
  }

  // A configured proxy that is down is named, or it reads as the server down.
  const auto deadPort = zor::test::UnusedLoopbackPort();
  // Credentials written into its host are not.
  for (const char* host : {"127.0.0.1", "u:sekrit@127.0.0.1", "http://u:sekrit@127.0.0.1"}) {
    TNetworkAccessManager::SetCustomProxy(std::make_shared<QNetworkProxy>(
        QNetworkProxy::HttpProxy, host, static_cast<quint16>(deadPort)));
    const auto unreached = CurlFailure(*manager_.Get(Request("/echo"), Session()));
    const std::string shown =
        std::string(host).starts_with("http") ? "http://127.0.0.1:" : "127.0.0.1:";
    EXPECT_THAT(unreached.what(),
                HasSubstr("(through the proxy '" + shown + std::to_string(deadPort) + "')"))
        << host;
    EXPECT_THAT(unreached.what(), Not(HasSubstr("sekrit")));
  }
  TNetworkAccessManager::SetCustomProxy(nullptr);
  // The environment's, with the variable that set it; not one no_proxy
  // leaves out.
  for (const char* noProxy : {"", "localhost, 127.0.0.1"}) {
    const ScopedEnv proxy("http_proxy", "http://u:envsekrit@127.0.0.1:" + std::to_string(deadPort));
    const ScopedEnv none("no_proxy", std::string(noProxy));
    // Nothing listens at either end.
    const auto unreached = CurlFailure(*manager_.Get(
        TNetworkRequest(TUrl(TString("http://127.0.0.1:" + std::to_string(deadPort) + "/x"))),
        Session()));
    const std::string named =
        "(through the proxy 'http://127.0.0.1:" + std::to_string(deadPort) + "' of http_proxy)";
    if (*noProxy == '\0') {
      EXPECT_THAT(unreached.what(), HasSubstr(named));
    } else {
      EXPECT_THAT(unreached.what(), Not(HasSubstr("through the proxy")));
    }
    EXPECT_THAT(unreached.what(), Not(HasSubstr("sekrit")));
  }
  // Nor where the transport quotes a proxy it cannot parse.
  const ScopedEnv unparsable("http_proxy", "u:envsekrit@[bad");
  const auto unparsed = CurlFailure(*manager_.Get(Request("/echo"), Session()));
  EXPECT_THAT(unparsed.what(), Not(HasSubstr("sekrit")));
}

}  // namespace
}  // namespace zor::platform
