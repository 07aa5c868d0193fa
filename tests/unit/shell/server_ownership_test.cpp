#include "shell/server_ownership.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace veltrix {
namespace {

// Servers whose starts and stops finish when the test settles the world.
// A start on a port listed in `unbindable` fails. What happened to each
// server is kept in its record, which outlives the server.
struct ServerRecord {
  std::int64_t port = 0;
  std::optional<std::string> email;
  std::string origin;
  bool running = false;
  int starts = 0;
  int stops = 0;
  bool destroyed = false;
};

struct FakeWorld : ServerBuilder {
  std::unique_ptr<ManagedServer> build(std::int64_t port) override;
  // Runs every pending completion (starts, stops, posts) until none is left.
  void settle() {
    while (!pending.empty()) {
      auto work = std::move(pending.front());
      pending.pop_front();
      work();
    }
  }
  bool bindable(std::int64_t port) const {
    return std::find(unbindable.begin(), unbindable.end(), port) == unbindable.end();
  }

  std::deque<ServerRecord> built;
  std::deque<std::function<void()>> pending;
  std::vector<std::int64_t> unbindable;
};

class FakeServer : public ManagedServer {
 public:
  FakeServer(FakeWorld& world, ServerRecord& record) : world_(world), record_(record) {}
  ~FakeServer() override { record_.destroyed = true; }
  std::int64_t port() const override { return record_.port; }
  std::optional<std::string> email() const override { return record_.email; }
  void setEmail(std::optional<std::string> email) override { record_.email = std::move(email); }
  void setOrigin(const std::string& origin) override { record_.origin = origin; }
  void setSignedIn(bool) override {}
  bool isRunning() const override { return record_.running; }
  void start(std::function<void()> done) override {
    ++record_.starts;
    world_.pending.push_back([&world = world_, &record = record_, done] {
      record.running = !record.destroyed && world.bindable(record.port);
      done();
    });
  }
  void stop(std::function<void()> done) override {
    ++record_.stops;
    world_.pending.push_back([&record = record_, done] {
      record.running = false;
      done();
    });
  }

 private:
  FakeWorld& world_;
  ServerRecord& record_;
};

std::unique_ptr<ManagedServer> FakeWorld::build(std::int64_t port) {
  built.push_back(ServerRecord{.port = port});
  return std::make_unique<FakeServer>(*this, built.back());
}

class ServerOwnershipTest : public testing::Test {
 protected:
  ServerOwnership& ownership() {
    if (!ownership_) {
      ownership_ = std::make_unique<ServerOwnership>(ServerOwnership::Options{
          .builder = &world,
          .configuredPort = 20101,
          .origin = "https://app.example",
          .savedPort = [this] { return savedPort; },
          .rememberPort =
              [this](std::int64_t port) {
                savedPort = port;
                ++saves;
              },
          .post = [this](std::function<void()> work) { world.pending.push_back(std::move(work)); },
      });
    }
    return *ownership_;
  }

  // One request, run to its end; answers the port.
  std::int64_t request(std::optional<std::string> email, std::int64_t port) {
    std::optional<std::int64_t> answer;
    ownership().startWebServer(std::move(email), port, [&](std::int64_t p) { answer = p; });
    world.settle();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(-1);
  }

  // The record of the server in use; fails the test when there is none.
  ServerRecord& current() {
    EXPECT_NE(ownership().server(), nullptr);
    return world.built.back();
  }

  FakeWorld world;
  std::optional<std::int64_t> savedPort;
  int saves = 0;
  std::unique_ptr<ServerOwnership> ownership_;
};

TEST_F(ServerOwnershipTest, PortChoice) {
  static const struct {
    std::optional<std::int64_t> saved;
    std::int64_t requested;
    std::int64_t expected;
  } kCases[] = {
      {std::nullopt, 0, 20101},  // the configured port
      {20400, 0, 20400},         // the saved port
      {20400, 20500, 20500},     // the requested port
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.requested);
    ownership_.reset();
    savedPort = c.saved;
    EXPECT_EQ(request(std::nullopt, c.requested), c.expected);
    EXPECT_EQ(current().port, c.expected);
    EXPECT_TRUE(current().running);
    EXPECT_EQ(current().origin, "https://app.example");
  }
}

// What a request with a valid address does, from each state of the server.
TEST_F(ServerOwnershipTest, StateTable) {
  enum class From { none, heldBack, runningWithoutOwner, withOwner };
  static const struct {
    const char* name;
    From from;
    std::int64_t requestedPort;
    std::int64_t answer;
    std::size_t serversBuilt;
    const char* owner;
  } kCases[] = {
      {"none: builds, pins and starts", From::none, 20300, 20300, 1, "new@x.y"},
      {"held back, same port: pins and starts it", From::heldBack, 20200, 20200, 1, "new@x.y"},
      {"held back, other port: rebuilds", From::heldBack, 20300, 20300, 2, "new@x.y"},
      {"no owner, same port: pins without restart", From::runningWithoutOwner, 20200, 20200, 1, "new@x.y"},
      {"no owner, port 0 (saved none): rebuilds on 20101", From::runningWithoutOwner, 0, 20101, 2, "new@x.y"},
      {"no owner, other port: rebuilds", From::runningWithoutOwner, 20300, 20300, 2, "new@x.y"},
      {"owner: nothing changes", From::withOwner, 20300, 20200, 1, "old@x.y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ownership_.reset();
    world.built.clear();
    savedPort.reset();
    switch (c.from) {
      case From::none: break;
      case From::heldBack: request("UNKNOWN", 20200); break;
      case From::runningWithoutOwner: request(std::nullopt, 20200); break;
      case From::withOwner: request("old@x.y", 20200); break;
    }
    if (c.from != From::withOwner) savedPort.reset();
    EXPECT_EQ(request("new@x.y", c.requestedPort), c.answer);
    EXPECT_EQ(world.built.size(), c.serversBuilt);
    EXPECT_EQ(current().email, c.owner);
    EXPECT_TRUE(current().running);
    EXPECT_EQ(current().starts, 1);
    if (c.serversBuilt == 2) {
      EXPECT_EQ(world.built[0].stops, 1);
      EXPECT_TRUE(world.built[0].destroyed);
    }
    EXPECT_TRUE(ownership().ownerPinned());
    EXPECT_EQ(savedPort, current().port);
  }
}

TEST_F(ServerOwnershipTest, AddressesThatAreNotValidChangeNoOwner) {
  static const struct {
    const char* name;
    std::optional<std::string> email;
    bool started;
  } kCases[] = {
      {"none", std::nullopt, true},
      {"empty", "", true},
      {"padded unknown", " unknown ", true},
      {"unknown: built and held back", "Unknown", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ownership_.reset();
    world.built.clear();
    EXPECT_EQ(request(c.email, 20200), 20200);
    EXPECT_EQ(current().email, c.email);
    EXPECT_EQ(current().running, c.started);
    EXPECT_FALSE(ownership().ownerPinned());
    EXPECT_FALSE(savedPort.has_value());
    // A second such request leaves everything as it is.
    EXPECT_EQ(request("unknown", 20300), 20200);
    EXPECT_EQ(world.built.size(), 1u);
    EXPECT_EQ(current().running, c.started);
  }
}

TEST_F(ServerOwnershipTest, PinnedOwnerStaysAndReownsAfterSignOut) {
  EXPECT_EQ(request("first@x.y", 20200), 20200);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(request("second@x.y", 20300), 20200);
  EXPECT_EQ(current().email, "first@x.y");

  // The page reports a sign-out: the owner becomes empty. A later valid
  // address re-owns the same server on its port, whatever port it names.
  ownership().server()->setEmail("");
  EXPECT_EQ(request("second@x.y", 20300), 20200);
  EXPECT_EQ(world.built.size(), 1u);
  EXPECT_EQ(current().email, "second@x.y");
  EXPECT_EQ(current().starts, 1);
  EXPECT_EQ(saves, 1);  // the saved port already matched
}

TEST_F(ServerOwnershipTest, OwnerIsKeptUntrimmed) {
  EXPECT_EQ(request(" a@b.c\t", 20200), 20200);
  EXPECT_EQ(current().email, " a@b.c\t");
}

TEST_F(ServerOwnershipTest, RequestsRunOneAfterTheOther) {
  std::vector<std::int64_t> answers;
  ownership().startWebServer(std::nullopt, 20200, [&](std::int64_t p) { answers.push_back(p); });
  ownership().startWebServer("a@b.c", 20300, [&](std::int64_t p) { answers.push_back(p); });
  ownership().startWebServer("c@d.e", 20400, [&](std::int64_t p) { answers.push_back(p); });
  // Only the first has begun; the others wait for it.
  EXPECT_EQ(world.built.size(), 1u);
  EXPECT_TRUE(answers.empty());
  world.settle();
  // The second saw the first one's ownerless server and rebuilt it on its
  // port; the third saw a pinned owner.
  EXPECT_EQ(answers, (std::vector<std::int64_t>{20200, 20300, 20300}));
  EXPECT_EQ(current().email, "a@b.c");
}

TEST_F(ServerOwnershipTest, FailedStartIsRetriedAndAnswersZero) {
  world.unbindable = {20200};
  EXPECT_EQ(request("a@b.c", 20200), 0);
  EXPECT_FALSE(current().running);
  // The owner is valid, so the request changes nothing else; but the server
  // is given another start, and answers 0 while it still cannot run.
  EXPECT_EQ(request("b@c.d", 20300), 0);
  EXPECT_EQ(current().starts, 2);
  world.unbindable.clear();
  EXPECT_EQ(request(std::nullopt, 0), 20200);
  EXPECT_EQ(current().starts, 3);
  EXPECT_EQ(current().email, "a@b.c");
  EXPECT_EQ(world.built.size(), 1u);
}

TEST_F(ServerOwnershipTest, ShutdownAnswersWaitingRequestsWithZero) {
  std::vector<std::int64_t> answers;
  ownership().startWebServer("a@b.c", 20200, [&](std::int64_t p) { answers.push_back(p); });
  ownership().startWebServer("a@b.c", 20300, [&](std::int64_t p) { answers.push_back(p); });
  auto servers = ownership().releaseForShutdown();
  ASSERT_EQ(servers.size(), 1u);
  world.settle();
  // The start under way and the one waiting both learn that nothing serves.
  EXPECT_EQ(answers, (std::vector<std::int64_t>{0, 0}));
  // Requests after shutdown build nothing.
  EXPECT_EQ(request("a@b.c", 20500), 0);
  EXPECT_EQ(world.built.size(), 1u);
}

// A server moved to another port stops before the new one is built. When
// the application ends meanwhile, that stop is one the exit has to wait for:
// shutdown hands it over, and no new server is built after it.
TEST_F(ServerOwnershipTest, ShutdownDuringARebuildHandsOverTheServerStillStopping) {
  ASSERT_EQ(request(std::nullopt, 20200), 20200);
  std::optional<std::int64_t> answer;
  ownership().startWebServer("a@b.c", 20300, [&](std::int64_t p) { answer = p; });
  ASSERT_EQ(ownership().server(), nullptr) << "the old server is not stopping";
  const auto servers = ownership().releaseForShutdown();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]->port(), 20200);
  world.settle();
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(world.built.size(), 1u);
  EXPECT_TRUE(ownership().releaseForShutdown().empty());
}

TEST_F(ServerOwnershipTest, DestroyedOwnershipAnswersZero) {
  std::vector<std::int64_t> answers;
  ownership().startWebServer("a@b.c", 20200, [&](std::int64_t p) { answers.push_back(p); });
  ownership().startWebServer("b@c.d", 20300, [&](std::int64_t p) { answers.push_back(p); });
  ownership_.reset();
  world.settle();  // the start's completion finds the object gone
  EXPECT_EQ(answers, (std::vector<std::int64_t>{0, 0}));
}

}  // namespace
}  // namespace veltrix
