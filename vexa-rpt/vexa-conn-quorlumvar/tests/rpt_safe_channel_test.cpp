/*
 * Runs a vexa::rptSafeChannel through whole sessions and checks what the peer gets, what the
 * session gets and which statuses are reported. Two arrangements are used: a client and a desk
 * channel joined by a switchboard or loopback TCP, and a client channel facing a scripted peer
 * whose handshake and data packets are built by hand. In both, the secrets are set before start(),
 * which hands over a carrier factory and the initial packet; the handshake then runs on k_control
 * and data on the other channels until stop(). The channels work on their own threads, so the
 * tests wait on the session stub, the scripted peer or a log collector before they compare.
 * Resending, refusal and restart are reached by cutting a carrier or attaching another desk.
 */
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "base/text/hash.h"
#include "base/threads/locks.h"
#include "support/carrier_harness.h"
#include "support/tcp_carrier.h"
#include "../../tests/support/net_test_support.h"
#include "base/threads/time.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using carrier_harness::scripted_peer;
using carrier_harness::session_stub;
using carrier_harness::switchboard;
using carrier_harness::switchboard_factory;
using testing::ElementsAre;

// Channel number of the handshake and acknowledgement packets. The channel under test is
// constructed with it and handles such packets itself, so they do not show up among the stub's
// packets.
constexpr int32_t k_control = -2;
// Channel number of the packet given to start(). Payloads on it go out uncut and without a
// trailer, whatever the peer supports.
constexpr int32_t k_initial = -1;

// The sanitizers slow every packet down many times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int k_end_to_end_packets = 4000;
#else
// Has to be a multiple of 4, because run_end_to_end makes count / 4 downstream packets and reads
// downstream[i / 4] at i = 0, 4, 8 and so on. 20000 gives 5000 packets and a last index of 4999,
// while 20001 would read index 5000, one past the end.
constexpr int k_end_to_end_packets = 20000;
#endif
// Cut points are distinct packet numbers collected in a set, so this may not exceed
// k_end_to_end_packets; the loop that fills the set would not end.
constexpr int k_cuts = 20;

// One side of a session: its stand-in for the session, the channel and the
// factory over the shared switchboard.
struct side {
  side(switchboard& board, bool client, const std::string& name)
      : side(new switchboard_factory(board, client ? carrier_harness::client : carrier_harness::desk), client, name) {}
  // Keeps the typed pointer beside the wrapped one, so a test can call refuse() on the very
  // factory the channel fetches its carriers from. The TCP sides use the constructor below
  // directly and leave board_factory null.
  side(switchboard_factory* over_board, bool client, const std::string& name)
      : side(vexa::object<vexa::rptChannelFactory>(over_board), client, name) {
    board_factory = over_board;
  }
  side(const vexa::object<vexa::rptChannelFactory>& carriers, bool client, const std::string& name)
      : stub(new session_stub(name)),
        channel(new vexa::rptSafeChannel(client, k_control, vexa::object<vexa::rptSafeChannelSink>(stub.get()))),
        factory(carriers) {
    // The stub and the channel refer to each other. The channel takes the stub in its constructor,
    // so the link back can be set only here, once both exist.
    stub->channel = channel.get();
  }

  // Secrets have to be set first: an empty map for a new session, a saved or invented one for a
  // session that is to be resumed.
  void start(const std::string& initial) {
    channel->start(factory, k_initial, netbuf::from_string(initial));
  }
  // Stops with no grace and without the clean flag, then waits for the status, because stop()
  // itself may return while the channel is still shutting down. The tests in safe_channel_stop
  // come here a second time through the destructor of scripted_session, when the channel has
  // already stopped.
  void stop() {
    channel->stop(0, false);
    EXPECT_TRUE(stub->wait_for_status("stopped"));
  }
  // The field is shared with the channel's threads, so it is read under the library lock.
  bool connected() {
    vexa::library_lock lock;
    return channel->connected;
  }
  // Returns a copy that outlives the side; the restart test carries it over to a channel built
  // after this one is gone.
  std::map<std::string, std::string> secrets() {
    std::map<std::string, std::string> saved;
    channel->secret_get(saved);
    return saved;
  }

  // Declaration order matters: members are initialised in this order and the channel's constructor
  // is given stub.get(). Destruction runs the other way, so the channel member goes before the
  // stub it reports to.
  vexa::object<session_stub> stub;
  vexa::object<vexa::rptSafeChannel> channel;
  vexa::object<vexa::rptChannelFactory> factory;
  // Set when the carriers come from a switchboard.
  switchboard_factory* board_factory = nullptr;
};

// A client and a desk on one switchboard; the desk reveals the secret and
// the client adopts it, as for a new session.
class session_pair : public testing::Test {
protected:
  // Called by the tests and not from SetUp, since one of them installs a manual clock first and
  // another gives the two sides different secrets and starts them itself.
  void start_both() {
    desk.channel->secret_set({});
    client.channel->secret_set({});
    desk.start("desk hello");
    client.start("client hello");
  }
  // Runs after the test body has returned, also when an ASSERT ended it early. Locals of the body,
  // such as a manual clock or a log collector, are gone by then.
  void TearDown() override {
    client.stop();
    desk.stop();
  }

  // Declared before the two sides because their initialisers take it by reference, and therefore
  // also destroyed after them.
  switchboard board;
  side client{board, true, "C.0 "};
  side desk{board, false, "D.0 "};
};

struct traffic_packet {
  int32_t channel;
  std::string payload;
};

// Payloads that name their channel and number; one in six is long enough
// to be cut into pieces on the channels that take fragments.
std::vector<traffic_packet> make_traffic(int count, const std::string& tag, uint32_t seed) {
  // The output of mt19937 for a given seed is fixed by the standard, and the values are reduced
  // with % and not with a distribution, whose results may differ between libraries. The same seed
  // thus gives the same traffic everywhere.
  std::mt19937 random(seed);
  const int32_t channels[] = {-1, 0, 1};
  std::vector<traffic_packet> traffic;
  for (int i = 0; i < count; ++i) {
    const int32_t channel = channels[random() % 3];
    std::string payload = tag + std::to_string(channel) + ":" + std::to_string(i) + ":";
    // Long payloads have 1025 to 7024 bytes, the rest 0 to 299. 1025 is the shortest that is cut,
    // into 1024 and 1; 7024 makes seven pieces, six of 1024 and one of 880.
    const size_t size = random() % 6 == 0 ? 1025 + random() % 6000 : random() % 300;
    // The drawn size may be shorter than the label, and a plain resize would then cut off the
    // number that makes the payload unique. "c-1:12345:" has 10 characters, so a drawn size of 3
    // leaves it at 10.
    payload.resize(std::max(payload.size(), size), static_cast<char>('a' + i % 26));
    traffic.push_back({channel, payload});
  }
  return traffic;
}

// Order is promised within a channel but not between channels, since the sender cycles through its
// queues; hence one list per channel. The initial packet comes first on its own channel. A channel
// without traffic gets no entry, so a stray packet on another channel makes the maps unequal.
std::map<int32_t, std::vector<std::string>> by_channel(const std::string& initial,
                                                       const std::vector<traffic_packet>& traffic) {
  std::map<int32_t, std::vector<std::string>> expected;
  expected[k_initial].push_back(initial);
  for (const traffic_packet& p : traffic) expected[p.channel].push_back(p.payload);
  return expected;
}

// Sends traffic both ways between a client and a desk whose carriers the
// board cuts now and then, and checks what arrives and what is reported.
template <class Board>
void run_end_to_end(Board& board, side& client, side& desk) {
  // Without this the session would stay at "broken" after the first cut, because the channel
  // fetches no new carrier after that status until the session asks for one.
  client.stub->reconnect_on_broken = true;
  desk.stub->reconnect_on_broken = true;
  desk.channel->secret_set({});
  client.channel->secret_set({});
  desk.start("desk hello");
  client.start("client hello");

  // Different tags and seeds for the two directions, so a packet handed back to its own sender
  // cannot pass for one from the peer.
  const std::vector<traffic_packet> upstream = make_traffic(k_end_to_end_packets, "c", 7);
  const std::vector<traffic_packet> downstream = make_traffic(k_end_to_end_packets / 4, "d", 8);
  std::mt19937 random(9);
  // A set, so that a number drawn twice counts once and exactly k_cuts different points result.
  std::set<int> cut_points;
  while (cut_points.size() < k_cuts) cut_points.insert(static_cast<int>(random() % k_end_to_end_packets));

  size_t cuts = 0;
  for (int i = 0; i < k_end_to_end_packets; ++i) {
    // Sending goes on whether or not a carrier is up at the moment. Packets sent just after a cut
    // have to wait in the channel and still keep their place.
    client.channel->send(upstream[i].channel, netbuf::from_string(upstream[i].payload));
    if (i % 4 == 0) desk.channel->send(downstream[i / 4].channel, netbuf::from_string(downstream[i / 4].payload));
    if (!cut_points.count(i)) continue;
    // Each cut comes once the previous carrier is up on both sides and
    // each side has heard from the other, so a count of 0 means a restart.
    auto up_again = [&](const session_stub& s) {
      // cuts is captured by reference, so the bar rises with each cut: one session_connect is
      // needed before the first cut, two before the second. A test for equal or more would accept
      // the status of the carrier that was just cut.
      return s.count_status("session_connect") > cuts && s.packet_count() > 0;
    };
    // An ASSERT here leaves only this function; the calling tests go on and stop both sides. That
    // is also why the function has to return void.
    ASSERT_TRUE(client.stub->wait_until(up_again));
    ASSERT_TRUE(desk.stub->wait_until(up_again));
    board.cut_newest();
    ++cuts;
  }

  // One more than the traffic on account of the initial packet.
  ASSERT_TRUE(desk.stub->wait_for_packets(upstream.size() + 1));
  ASSERT_TRUE(client.stub->wait_for_packets(downstream.size() + 1));
  // Compared with == inside EXPECT_TRUE, so a failure does not print two maps with thousands of
  // payloads. A lost, repeated or swapped packet makes the lists differ.
  EXPECT_TRUE(desk.stub->packets() == by_channel("client hello", upstream));
  EXPECT_TRUE(client.stub->packets() == by_channel("desk hello", downstream));

  // The full list has 2 + 20 * 3 = 62 entries. Comparing it whole also catches a second "broken"
  // for the same cut or a reconnection nobody caused.
  std::vector<std::string> expected_statuses = {"connected", "session_connect"};
  for (int i = 0; i < k_cuts; ++i)
    expected_statuses.insert(expected_statuses.end(), {"broken", "connected", "session_connect"});
  // The last cut may fall close to the end of the traffic, and one side can have its packets
  // before the other has reported the new session. The lists are compared exactly, so both have to
  // be complete first.
  ASSERT_TRUE(client.stub->wait_for_status("session_connect", k_cuts + 1));
  ASSERT_TRUE(desk.stub->wait_for_status("session_connect", k_cuts + 1));
  EXPECT_EQ(client.stub->statuses(), expected_statuses);
  EXPECT_EQ(desk.stub->statuses(), expected_statuses);
  // One carrier for the start and one for each cut, 21 in all; more would mean that a carrier was
  // fetched and given up without a status.
  EXPECT_EQ(board.taken(carrier_harness::client), k_cuts + 1u);
}

TEST(safe_channel_end_to_end, every_packet_arrives_once_and_in_order_while_the_carrier_is_cut_again_and_again) {
  struct Case {
    const char* what;
    bool queue_empty_at_once;
  };
  const Case cases[] = {
      {"the carrier reports its queue empty once the peer has the data", false},
      {"the carrier takes every write at once", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    switchboard board(c.queue_empty_at_once);
    side client(board, true, "C.0 ");
    side desk(board, false, "D.0 ");
    run_end_to_end(board, client, desk);
    client.stop();
    desk.stop();
  }
}

TEST(safe_channel_end_to_end, over_loopback_tcp_every_packet_arrives_once_and_in_order) {
  // Both factories share this board, and it is closed only after both channels have stopped, so
  // that closing it does not reach them as one more broken carrier.
  const vexa::refc_obj<tcp_carrier::board> board(new tcp_carrier::board);
  side client(vexa::object<vexa::rptChannelFactory>(new tcp_carrier::factory(board, carrier_harness::client)), true,
              "C.0 ");
  side desk(vexa::object<vexa::rptChannelFactory>(new tcp_carrier::factory(board, carrier_harness::desk)), false,
            "D.0 ");
  run_end_to_end(*board, client, desk);
  client.stop();
  desk.stop();
  board->close();
}

// Control and data packets as a peer writes them.
struct init_fields {
  std::string challenge;
  bool vint = true;
  std::string token;
  bool fragmentation = true;
  uint64_t received = 0;
};

// Fields are read from the end, so they are pushed in reverse: a reader takes the name, then the
// count, fragmentation, token, vint and last the challenge. An empty challenge is left out
// altogether and not written as an empty string.
netbuf init_packet(const init_fields& f) {
  netbuf p;
  if (!f.challenge.empty()) vexa_packet<std::string>::push(p, f.challenge);
  vexa_packet<bool>::push(p, f.vint);
  vexa_packet<std::string>::push(p, f.token);
  vexa_packet<bool>::push(p, f.fragmentation);
  vexa_packet<uint64_t>::push(p, f.received);
  vexa_packet<const char*>::push(p, "init");
  return p;
}

// Has the same last two fields as the full form, so a reader that starts at the end finds the name
// and count in their usual place and then nothing more. That is how the client can tell the two
// forms apart.
netbuf short_init_packet(uint64_t received) {
  netbuf p;
  vexa_packet<uint64_t>::push(p, received);
  vexa_packet<const char*>::push(p, "init");
  return p;
}

// Both strings are written even when empty, unlike the challenge of an INIT: an empty revealed
// secret or proof still takes up its field.
netbuf auth2_packet(const std::string& revealed, const std::string& proof, uint64_t received) {
  netbuf p;
  vexa_packet<std::string>::push(p, revealed);
  vexa_packet<std::string>::push(p, proof);
  vexa_packet<uint64_t>::push(p, received);
  vexa_packet<const char*>::push(p, "auth2");
  return p;
}

netbuf rcount_packet(uint64_t count) {
  netbuf p;
  vexa_packet<uint64_t>::push(p, count);
  vexa_packet<const char*>::push(p, "rcount");
  return p;
}

// Flag 0 marks a whole packet, 1 a piece with more to follow and 2 the last piece. The trailer is
// pushed as a packet of its own behind the bytes, so the receiver can take it off the end without
// knowing the payload's length.
netbuf piece(const std::string& bytes, int flag) {
  netbuf trailer;
  vexa_packet<int>::push(trailer, flag);
  netbuf p = netbuf::from_string(bytes);
  vexa_packet<netbuf>::push(p, trailer);
  return p;
}

// Written out as bytes and not built with piece(), so the checks on what the client sends do not
// rest on the packing code the channel itself may use.
std::string trailer_bytes(int flag) { return flag == 0 ? vexa_testing::raw({0, 1, 1}) : vexa_testing::raw({flag, 1, 2, 1}); }

// Reads from a buffer made for the purpose. The caller's body stays whole and can be parsed again
// from the end for its other fields.
std::string name_of(const std::string& body) {
  netbuf b = netbuf::from_string(body);
  std::string name;
  vexa_packet<std::string>::pop(b, name);
  return name;
}

// The fields of a current-form INIT, read from the end.
init_fields read_init(const std::string& body) {
  // Mirrors init_packet field by field; a change in the order of one has to be made in the other.
  netbuf b = netbuf::from_string(body);
  std::string name;
  init_fields f;
  vexa_packet<std::string>::pop(b, name);
  vexa_packet<uint64_t>::pop(b, f.received);
  vexa_packet<bool>::pop(b, f.fragmentation);
  vexa_packet<std::string>::pop(b, f.token);
  vexa_packet<bool>::pop(b, f.vint);
  vexa_packet<std::string>::pop(b, f.challenge);
  return f;
}

std::vector<uint64_t> rcounts_in(const std::vector<scripted_peer::packet>& packets) {
  std::vector<uint64_t> counts;
  for (const scripted_peer::packet& p : packets) {
    // The channel is tested first, so a data payload is not parsed as if it ended in a name.
    if (p.function != k_control || name_of(p.body) != "rcount") continue;
    netbuf b = netbuf::from_string(p.body);
    std::string name;
    uint64_t count = 0;
    vexa_packet<std::string>::pop(b, name);
    vexa_packet<uint64_t>::pop(b, count);
    counts.push_back(count);
  }
  return counts;
}

std::vector<scripted_peer::packet> data_of(const std::vector<scripted_peer::packet>& packets) {
  std::vector<scripted_peer::packet> data;
  for (const scripted_peer::packet& p : packets)
    if (p.function != k_control) data.push_back(p);
  return data;
}

const std::string k_secret(32, 'S');
const std::string k_desk_challenge(32, 'D');

// How a scripted desk answers the client's INIT: as a current desk, with
// its INIT (which switches both to vint framing) and its AUTH2.
struct desk_script {
  // Set for a client that starts with empty secrets and must be told one. On a later carrier the
  // tests turn it off: the client has kept k_secret from the first handshake, and the proof alone
  // has to do.
  bool reveal = true;
  // How many data packets the desk claims to have, the initial one included. It goes into both the
  // INIT and the AUTH2.
  uint64_t received = 0;
  // The proof for the client's challenge; MD5 of the secret and it when
  // not set.
  std::function<std::string(const std::string&)> proof;
  // Runs between the desk's INIT and its AUTH2.
  std::function<void(scripted_peer&)> before_auth2;
  // Answers with an INIT of name and count only, and nothing else.
  bool short_form = false;
};

scripted_peer::responder handshake_answer(desk_script script) {
  // The script is captured by value because the responder runs later, when the caller's
  // desk_script may be gone; start() and connect() even default to a temporary.
  return [script](scripted_peer& peer, int32_t function, const netbuf& body) {
    // Only an INIT is answered. The client's AUTH2, its acknowledgements and its data are taken
    // without a reply, so a desk made here never acknowledges on its own.
    if (function != k_control || name_of(body.to_string()) != "init") return;
    if (script.short_form) {
      peer.send(k_control, short_init_packet(script.received));
      return;
    }
    const std::string challenge = read_init(body.to_string()).challenge;
    peer.send(k_control, init_packet({k_desk_challenge, true, "", true, script.received}));
    // The INIT has to leave in the old framing, since it is what tells the client that the desk
    // reads vint lengths. What follows, the AUTH2 first, is then framed the new way on both sides.
    peer.channel().use_vint_framing();
    if (script.before_auth2) script.before_auth2(peer);
    // The secret comes first and the challenge second. The challenge is the one from this
    // carrier's INIT, so a proof recorded on an earlier carrier would not fit.
    const std::string proof = script.proof ? script.proof(challenge) : xstd::get_md5(k_secret + challenge);
    peer.send(k_control, auth2_packet(script.reveal ? k_secret : "", proof, script.received));
  };
}

// A client channel whose desk is driven by the test.
struct scripted_session {
  explicit scripted_session(bool queue_empty_at_once = false, bool keep_sent_bytes = false)
      : board(queue_empty_at_once, keep_sent_bytes) {
    client.channel->secret_set({});
  }
  // Also runs when an ASSERT leaves the test early. The client is stopped first, so that closing
  // the desk does not come to it as a broken carrier; desk is null when the test attached none.
  ~scripted_session() {
    client.stop();
    if (desk) desk->close();
  }
  scripted_session(const scripted_session&) = delete;
  scripted_session& operator=(const scripted_session&) = delete;

  // Attaches a desk for the client's next carrier.
  scripted_peer& next_desk(scripted_peer::responder answer) {
    // Closing the previous desk also ends the carrier it was on. A reference returned by an
    // earlier call must not be used after this, since the member that held the object now holds
    // another.
    if (desk) desk->close();
    desk = scripted_peer::attach(board, carrier_harness::desk, std::move(answer));
    return *desk;
  }
  scripted_peer& next_desk(const desk_script& script) { return next_desk(handshake_answer(script)); }
  // Starts the client against a desk that answers as the script says.
  void start(const desk_script& script = {}) {
    // The desk has to be attached before the client starts, so that the first carrier already has
    // someone to answer the INIT.
    next_desk(script);
    client.start("client hello");
  }
  void connect(const desk_script& script = {}) {
    start(script);
    // A failed ASSERT returns from connect() but not from the test that called it, which then runs
    // on into its own checks.
    ASSERT_TRUE(client.stub->wait_for_status("session_connect"));
  }

  switchboard board;
  side client{board, true, "C.0 "};
  vexa::object<scripted_peer> desk;
};

TEST(safe_channel_wire, long_payloads_are_cut_into_pieces_with_trailers_except_on_the_initial_channel) {
  struct Case {
    const char* what;
    int32_t channel;
    int size;
    std::vector<std::pair<int, int>> pieces;  // length, flag; flag -1: no trailer
  };
  const Case cases[] = {
      {"1024 bytes go whole", 0, 1024, {{1024, 0}}},
      {"1025 bytes make two pieces", 1, 1025, {{1024, 1}, {1, 2}}},
      {"2048 bytes make two pieces", 0, 2048, {{1024, 1}, {1024, 2}}},
      {"3000 bytes make three pieces", 7, 3000, {{1024, 1}, {1024, 1}, {952, 2}}},
      {"an empty payload goes whole", 1, 0, {{0, 0}}},
      {"the initial channel is never cut", k_initial, 3000, {{3000, -1}}},
  };
  scripted_session session;
  // Queued before the handshake has said whether the peer takes pieces.
  session.client.channel->send(5, netbuf::from_string(std::string(1500, 'q')));
  session.connect();
  // INIT, AUTH2, the initial packet and the early payload's two pieces.
  auto packets = session.desk->wait_for_packets(5);
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_EQ(packets[2].body, "client hello");
  EXPECT_EQ(packets[3].function, 5);
  EXPECT_EQ(packets[3].body, std::string(1024, 'q') + trailer_bytes(1));
  EXPECT_EQ(packets[4].body, std::string(476, 'q') + trailer_bytes(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The desk returns its packets from the beginning, so each case looks behind those of the
    // earlier ones. The first case finds 5 and waits for 6; the second finds 6 and waits for 8.
    const size_t seen = packets.size();
    session.client.channel->send(c.channel, netbuf::from_string(std::string(static_cast<size_t>(c.size), 'p')));
    packets = session.desk->wait_for_packets(seen + c.pieces.size());
    ASSERT_EQ(packets.size(), seen + c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const auto& [function, body] = packets[seen + i];
      const auto [length, flag] = c.pieces[i];
      EXPECT_EQ(function, c.channel);
      EXPECT_EQ(body, std::string(static_cast<size_t>(length), 'p') + (flag < 0 ? "" : trailer_bytes(flag)));
    }
  }
}

// The bytes a burst of waiting packets on plug-in sockets makes on the
// carrier, written out by hand: every piece with its trailer and in its
// own frame, in the order the scheduler takes them (which the desk saw),
// although they go down in groups.
TEST(safe_channel_wire, a_burst_of_waiting_packets_goes_down_as_its_pieces_frames_one_after_another) {
  struct queued {
    int32_t channel;
    int size;
  };
  // Gives 12, 1, 3, 2, 5, 1 and 1 pieces, 25 in all: 12000 is 11 * 1024 + 736, and 5000 is 4 *
  // 1024 + 904. The channels are interleaved and the last packet is exactly 1024 long, so it stays
  // whole.
  const queued burst[] = {{1, 12000}, {2, 700}, {3, 3000}, {2, 1100}, {2, 5000}, {3, 10}, {1, 1024}};
  const auto content = [](size_t index, int size) {
    std::string bytes(static_cast<size_t>(size), '\0');
    // i * 7 alone repeats every 256 bytes, so two pieces 1024 apart would look the same and a
    // wrong offset would go unseen. i / 251 grows by 4 or 5 over 1024 bytes and sets them apart;
    // index * 31 does so for the payloads.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + index * 31 + i / 251) & 0xff);
    return bytes;
  };
  const auto frame = [](int32_t channel, const std::string& packet) {
    // The braces make a string of two characters, the channel number and 1. With parentheses the
    // channel would be taken as a repeat count.
    const std::string body = packet + (channel == k_initial ? std::string("\x01\x81", 2)
                                                            : std::string{static_cast<char>(channel), 1});
    std::string length;
    // Writes the length seven bits at a time, lowest first, with the high bit set while more
    // follow. A full piece of 1024 bytes with a 4-byte trailer and 2 bytes for the channel is 1030
    // long, written as 0x86 0x08. The test for an empty string lets a length of 0 still yield one
    // byte.
    for (size_t n = body.size(); length.empty() || n; n >>= 7)
      length += static_cast<char>((n & 0x7F) | (n >> 7 ? 0x80 : 0));
    return length + body;
  };
  // The packets of each channel in order, with their trailers.
  std::map<int32_t, std::deque<std::string>> pieces;
  for (size_t i = 0; i < std::size(burst); ++i) {
    const std::string payload = content(i, burst[i].size);
    std::deque<std::string>& queue = pieces[burst[i].channel];
    if (payload.size() <= 1024) {
      queue.push_back(payload + trailer_bytes(0));
    } else {
      // A piece is the last when nothing lies beyond it, so an exact multiple ends in a full piece
      // and not in an empty one. For 3000 bytes the offsets 0, 1024 and 2048 get the flags 1, 1
      // and 2.
      for (size_t at = 0; at < payload.size(); at += 1024)
        queue.push_back(payload.substr(at, 1024) + trailer_bytes(at + 1024 < payload.size() ? 1 : 2));
    }
  }
  // The initial packet and the pieces.
  size_t count = 1;
  for (const auto& [channel, queue] : pieces) count += queue.size();

  const bool queue_empty_at_once = false;
  const bool keep_sent_bytes = true;
  scripted_session session(queue_empty_at_once, keep_sent_bytes);
  // Sent before the client is started, so the whole burst is waiting when the handshake ends.
  for (size_t i = 0; i < std::size(burst); ++i)
    session.client.channel->send(burst[i].channel, netbuf::from_string(content(i, burst[i].size)));
  session.connect();
  ASSERT_TRUE(vexa_testing::eventually([&] { return data_of(session.desk->packets()).size() == count; }));
  const auto data = data_of(session.desk->packets());
  std::string expected = frame(k_initial, "client hello");
  for (size_t i = 1; i < data.size(); ++i) {
    SCOPED_TRACE(i);
    // The desk's record supplies only the order of the channels; the bytes come from the test's
    // own queues. A packet on a channel the burst did not use finds an empty queue and fails the
    // next check.
    std::deque<std::string>& queue = pieces[data[i].function];
    ASSERT_FALSE(queue.empty());
    expected += frame(data[i].function, queue.front());
    queue.pop_front();
  }
  // The INIT and AUTH2 come before the data in the same stream and are not rebuilt here, so only
  // the tail is compared. The desk sends no data, so no acknowledgement follows behind the tail.
  const std::string sent = session.board.pair(0).sent_bytes(carrier_harness::client);
  ASSERT_GE(sent.size(), expected.size());
  EXPECT_EQ(vexa_testing::hex(sent.substr(sent.size() - expected.size())), vexa_testing::hex(expected));
  // More than one packet went in a send.
  EXPECT_LT(session.board.pair(0).sends(carrier_harness::client), static_cast<int>(count));
}

// Packets that waited for the carrier go down in groups of at most
// k_send_group bytes, one send each; a packet larger than that goes in a
// group of its own. The desk takes no pieces, so the sizes are the test's
// own.
TEST(safe_channel_wire, waiting_packets_go_down_in_groups_within_the_bound_and_a_larger_one_alone) {
  struct Case {
    const char* what;
    std::vector<int> sizes;
    std::vector<std::vector<int>> groups;
  };
  // Measured by the packets themselves and not by what framing adds: in the last case two halves
  // fill it completely, and the bytes of their frames come on top.
  constexpr int bound = vexa::rptSafeChannel::k_send_group;
  const Case cases[] = {
      {"a packet that would pass the bound starts the next group", {6000, 6000, 6000, 6000}, {{6000, 6000}, {6000, 6000}}},
      {"a larger packet goes alone, also behind a small one", {1000, 40000, 1000}, {{1000}, {40000}, {1000}}},
      {"packets that fill the bound exactly share it", {bound / 2, bound / 2, 10}, {{bound / 2, bound / 2}, {10}}},
  };
  // The framing of one packet: its length and its channel.
  constexpr int k_framing = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted_session session(true);
    for (const int size : c.sizes) session.client.channel->send(1, netbuf::from_string(std::string(size, 'g')));
    desk_script no_pieces;
    no_pieces.short_form = true;
    session.connect(no_pieces);
    ASSERT_TRUE(vexa_testing::eventually([&] { return data_of(session.desk->packets()).size() == c.sizes.size() + 1; }));
    const std::vector<int> sends = session.board.pair(0).send_sizes(carrier_harness::client);
    ASSERT_GE(sends.size(), c.groups.size());
    for (size_t i = 0; i < c.groups.size(); ++i) {
      SCOPED_TRACE(i);
      const std::vector<int>& group = c.groups[i];
      const int payload = std::accumulate(group.begin(), group.end(), 0);
      // Counts from the back, since the sends before the groups belong to the handshake and the
      // initial packet. With 5 sends and 2 groups it reads the sends 3 and 4.
      const int sent = sends[sends.size() - c.groups.size() + i];
      // The sends include framing, whose size depends on the length, so a small margin is allowed.
      // A group of two packets of 6000 must take between 12000 and 12032 bytes, which leaves no
      // room for a third.
      EXPECT_GE(sent, payload);
      EXPECT_LE(sent, payload + k_framing * static_cast<int>(group.size()));
    }
  }
}

TEST(safe_channel_wire, pieces_from_the_peer_are_joined_and_whole_packets_pass_without_their_trailer) {
  scripted_session session;
  session.connect();
  scripted_peer& desk = *session.desk;
  desk.send(0, piece(std::string(1024, 'x'), 1));
  // Arrives between the two pieces of channel 0 and must neither end that run nor be joined to it,
  // since runs are kept per channel.
  desk.send(3, piece("other channel", 0));
  desk.send(0, piece("y", 2));
  desk.send(0, piece("z", 0));
  // Ends in bytes that look just like a trailer. On the initial channel they belong to the payload
  // and have to reach the session.
  desk.send(k_initial, netbuf::from_string("initial keeps its bytes" + trailer_bytes(0)));
  // Six packets' worth of traffic is not expected here: the two pieces on channel 0 count as one,
  // so the five sends arrive as four.
  ASSERT_TRUE(session.client.stub->wait_for_packets(4));
  const auto received = session.client.stub->packets();
  EXPECT_THAT(received.at(0), ElementsAre(std::string(1024, 'x') + "y", "z"));
  EXPECT_THAT(received.at(3), ElementsAre("other channel"));
  EXPECT_THAT(received.at(k_initial), ElementsAre("initial keeps its bytes" + trailer_bytes(0)));
}

TEST(safe_channel_wire, the_sender_cycles_through_the_queues_from_the_cursor_and_sends_the_initial_packet_first) {
  scripted_session session;
  // Sent in the order 1, -1, 0, so the result below cannot come from keeping the order of the
  // calls.
  for (int round = 0; round < 2; ++round)
    for (const int32_t channel : {1, -1, 0}) session.client.channel->send(channel, netbuf::from_string("q"));
  session.connect();
  const auto data = data_of(session.desk->wait_for_packets(2 + 7));
  std::vector<int32_t> order;
  for (const auto& p : data) order.push_back(p.function);
  // The initial packet shares the queue of channel -1 and stands in front of it, which gives that
  // queue three packets and the others two. Taking one from each queue in turn leaves the last -1
  // by itself at the end.
  EXPECT_THAT(order, ElementsAre(-1, 0, 1, -1, 0, 1, -1));
  EXPECT_EQ(data[0].body, "client hello");
}

// The carrier's thread holds the library lock for long stretches while it
// sends a backlog; a sender meanwhile does not wait for its turn: its
// packets are posted, and whoever holds the lock next (here the worker)
// sends them, in order with what came before and after.
TEST(safe_channel_wire, a_send_while_another_thread_holds_the_library_lock_returns_at_once_and_keeps_the_order) {
  scripted_session session;
  session.connect();
  // Declared outside the block that holds the lock. The destructor of a future from std::async
  // waits for its task; inside the block it would do so with the lock still held, and a send that
  // needed the lock would hang the test and not fail it.
  std::future<void> sent;
  {
    const vexa::library_lock held;
    // On its way: the carrier's report that the peer took it waits for the
    // lock.
    session.client.channel->send(4, netbuf::from_string("before"));
    sent = std::async(std::launch::async, [&] {
      session.client.channel->send(4, netbuf::from_string("while held 1"));
      session.client.channel->send(4, netbuf::from_string("while held 2"));
    });
    EXPECT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  // Makes sure both sends of the other thread are done, so that "after" really comes after them.
  sent.get();
  session.client.channel->send(4, netbuf::from_string("after"));
  std::vector<std::string> bodies;
  // INIT, AUTH2, the initial packet and the four on channel 4.
  for (const auto& p : data_of(session.desk->wait_for_packets(7)))
    if (p.function == 4) bodies.push_back(p.body);
  const std::string whole = trailer_bytes(0);
  EXPECT_THAT(bodies, ElementsAre("before" + whole, "while held 1" + whole, "while held 2" + whole, "after" + whole));
}

TEST(safe_channel_acknowledgement, goes_after_ten_packets_then_every_thousand_or_after_three_quiet_seconds) {
  // Time stands still unless the test advances it, so the rule about quiet seconds cannot set off
  // an acknowledgement in the counting part, however slow the run. Declared before the session, it
  // is also destroyed after it.
  vexa_testing::manual_clock clock;
  scripted_session session;
  session.connect();
  scripted_peer& desk = *session.desk;
  auto send_whole = [&](int count) {
    for (int i = 0; i < count; ++i) desk.send(0, piece("d", 0));
  };
  // The desk has had INIT, AUTH2 and the initial packet before any
  // acknowledgement.
  auto acks_once = [&](size_t acks) { return rcounts_in(desk.wait_for_packets(3 + acks)); };

  send_whole(9);
  desk.send(0, piece(std::string(1024, 'f'), 1));  // a piece counts too
  EXPECT_THAT(acks_once(1), ElementsAre(10));
  send_whole(998);
  // The count is now 1008, 998 past the last acknowledgement and still short of a thousand. The
  // stub has only 1007, because the open piece was counted but not delivered.
  ASSERT_TRUE(session.client.stub->wait_for_packets(1007));
  EXPECT_THAT(rcounts_in(desk.packets()), ElementsAre(10));
  // Takes the count to 1010, exactly 1000 past the last one acknowledged.
  send_whole(2);
  EXPECT_THAT(acks_once(2), ElementsAre(10, 1010));
  send_whole(1);
  ASSERT_TRUE(session.client.stub->wait_for_packets(1010));
  EXPECT_THAT(rcounts_in(desk.packets()), ElementsAre(10, 1010));
  {
    // The stub hears of a packet before the channel decides on its
    // acknowledgement, under the library lock; once the lock is free that
    // decision was made on the clock as it was.
    vexa::library_lock settled;
  }
  // The elapsed time takes effect when the next packet arrives: the acknowledgement names 1012 and
  // so includes the packet sent after the clock moved.
  clock.advance(3000);
  send_whole(1);
  EXPECT_THAT(acks_once(3), ElementsAre(10, 1010, 1012));
}

TEST(safe_channel_acknowledgement, a_new_carrier_resends_exactly_what_the_peer_has_not_counted) {
  struct Case {
    const char* what;
    uint64_t acknowledged;  // 0: no acknowledgement before the cut
    uint64_t peer_count;
    std::vector<std::pair<int32_t, std::string>> resent;
  };
  // Counts include the initial packet, so 4 covers "client hello" and p1 to p3 and leaves p4 and
  // p5. In the third case the earlier acknowledgement of 5 has already dropped everything up to
  // p4, and the lower count of 2 cannot bring it back.
  const Case cases[] = {
      {"a count of 0 resends everything, each on its channel",
       0,
       0,
       {{k_initial, "client hello"}, {0, "p1"}, {1, "p2"}, {0, "p3"}, {1, "p4"}, {0, "p5"}}},
      {"the peer's count drops what it has", 0, 4, {{1, "p4"}, {0, "p5"}}},
      {"an acknowledgement drops what it names", 5, 2, {{0, "p5"}}},
      {"nothing is left to resend", 0, 6, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted_session session;
    session.client.stub->reconnect_on_broken = true;
    session.connect();
    const char* const payloads[] = {"p1", "p2", "p3", "p4", "p5"};
    for (int i = 1; i <= 5; ++i) session.client.channel->send(i % 2 ? 0 : 1, netbuf::from_string(payloads[i - 1]));
    // INIT, AUTH2, the initial packet and the five payloads. Once all have arrived nothing is left
    // in the queues, so data on the next carrier can only be a resend.
    ASSERT_EQ(session.desk->wait_for_packets(8).size(), 8u);
    if (c.acknowledged) {
      session.desk->send(k_control, rcount_packet(c.acknowledged));
      // The session is not told of an acknowledgement. This packet follows it on the same carrier,
      // so its arrival shows that the acknowledgement has been dealt with.
      session.desk->send(k_initial, netbuf::from_string("after the acknowledgement"));
      ASSERT_TRUE(session.client.stub->wait_for_packets(1));
    }
    desk_script again;
    again.reveal = false;
    again.received = c.peer_count;
    // Attached before the cut, because the stub reconnects as soon as it hears "broken" and the
    // new carrier needs a desk.
    scripted_peer& second = session.next_desk(again);
    session.board.pair(0).cut();
    ASSERT_TRUE(session.client.stub->wait_for_status("session_connect", 2));
    const auto packets = second.wait_for_packets(2 + c.resent.size());
    ASSERT_EQ(packets.size(), 2 + c.resent.size());
    for (size_t i = 0; i < c.resent.size(); ++i) {
      EXPECT_EQ(packets[2 + i].function, c.resent[i].first);
      EXPECT_EQ(packets[2 + i].body, c.resent[i].second + (c.resent[i].first == k_initial ? "" : trailer_bytes(0)));
    }
  }
}

// Pieces kept for resending are slices of their payload: each must go out
// again as it went the first time, from its own offset and with its
// trailer.
TEST(safe_channel_acknowledgement, resent_pieces_are_the_bytes_first_sent) {
  scripted_session session;
  session.client.stub->reconnect_on_broken = true;
  session.connect();
  std::string payload;
  // 19 does not divide 1024, so the pieces begin with different letters, "a", "r" and "p". A piece
  // resent from the wrong offset therefore shows.
  for (int i = 0; i < 2500; ++i) payload += static_cast<char>('a' + i % 19);
  session.client.channel->send(1, netbuf::from_string(payload));
  // INIT, AUTH2, the initial packet and the three pieces.
  const auto first = session.desk->wait_for_packets(6);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[3].body, payload.substr(0, 1024) + trailer_bytes(1));
  EXPECT_EQ(first[4].body, payload.substr(1024, 1024) + trailer_bytes(1));
  EXPECT_EQ(first[5].body, payload.substr(2048) + trailer_bytes(2));

  desk_script again;
  again.reveal = false;
  again.received = 0;
  scripted_peer& second = session.next_desk(again);
  session.board.pair(0).cut();
  ASSERT_TRUE(session.client.stub->wait_for_status("session_connect", 2));
  // INIT and AUTH2, then everything again from the initial packet on.
  const auto resent = second.wait_for_packets(6);
  ASSERT_EQ(resent.size(), 6u);
  // Starts at 2 to leave out the INIT and AUTH2, which belong to their own carrier and are not
  // resends.
  for (size_t i = 2; i < 6; ++i) {
    EXPECT_EQ(resent[i].function, first[i].function);
    EXPECT_EQ(resent[i].body, first[i].body);
  }
}

TEST_F(session_pair, the_desk_reveals_its_secret_the_client_adopts_it_and_a_second_carrier_proves_both) {
  start_both();
  ASSERT_TRUE(client.stub->wait_for_status("session_connect"));
  ASSERT_TRUE(desk.stub->wait_for_status("session_connect"));
  const auto client_secrets = client.secrets();
  EXPECT_EQ(client_secrets.at("secret_local").size(), 32u);
  EXPECT_EQ(client_secrets, desk.secrets());
  ASSERT_TRUE(client.stub->wait_for_packets(1));
  ASSERT_TRUE(desk.stub->wait_for_packets(1));

  client.stub->reconnect_on_broken = true;
  desk.stub->reconnect_on_broken = true;
  // Created after the first session is up, so the one auth2 line it finds is that of the second
  // carrier.
  net_test::log_collector log("C.0 rptSafeChannel: ");
  board.cut_newest();
  ASSERT_TRUE(client.stub->wait_for_status("session_connect", 2));
  ASSERT_TRUE(desk.stub->wait_for_status("session_connect", 2));
  EXPECT_THAT(log.starting("auth2 "), ElementsAre("auth2 1 remote 1(l=1)"));
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(desk.connected());
  client.channel->send(0, netbuf::from_string("still there"));
  ASSERT_TRUE(desk.stub->wait_for_packets(2));
  EXPECT_THAT(desk.stub->packets().at(0), ElementsAre("still there"));
}

TEST_F(session_pair, reports_when_the_peer_last_sent_and_that_it_speaks_the_current_handshake) {
  vexa_testing::manual_clock clock;
  {
    // The block ends before the sides are started; held any longer, the lock would keep the
    // channel's threads from running the handshake.
    vexa::library_lock hold;
    EXPECT_FALSE(client.channel->protocol2());
  }
  start_both();
  ASSERT_TRUE(client.stub->wait_for_status("session_connect"));
  ASSERT_TRUE(client.stub->wait_for_packets(1));
  // Sets the coming packet apart from the handshake in time. With the clock standing still, the
  // time of the last handshake packet would satisfy the comparison below too.
  clock.advance(7000);
  const int64_t sent_at = vexa::relative_time();
  desk.channel->send(0, netbuf::from_string("later"));
  ASSERT_TRUE(client.stub->wait_for_packets(2));
  vexa::library_lock hold;
  EXPECT_GE(client.channel->last_received(), sent_at);
  EXPECT_TRUE(client.channel->protocol2());
}

TEST_F(session_pair, different_restored_secrets_end_in_invalid_reconnect_on_both_sides) {
  // Within a side the local and remote secrets agree, so neither finds fault with its own pair;
  // only the proofs exchanged between the sides can fail.
  client.channel->secret_set({{"secret_local", "client's own"}, {"secret_remote", "client's own"}});
  desk.channel->secret_set({{"secret_local", "desk's own"}, {"secret_remote", "desk's own"}});
  client.start("client hello");
  desk.start("desk hello");
  ASSERT_TRUE(client.stub->wait_for_status("invalid_reconnect"));
  ASSERT_TRUE(desk.stub->wait_for_status("invalid_reconnect"));
  EXPECT_EQ(client.stub->count_status("session_connect"), 0u);
  EXPECT_EQ(desk.stub->packet_count(), 0u);
}

TEST(safe_channel_restart, both_sides_restarted_with_their_saved_secrets_resume_the_session) {
  std::map<std::string, std::string> client_saved;
  std::map<std::string, std::string> desk_saved;
  {
    switchboard board;
    side client(board, true, "C.0 ");
    side desk(board, false, "D.0 ");
    desk.channel->secret_set({});
    client.channel->secret_set({});
    desk.start("desk hello");
    client.start("client hello");
    // By the time the initial packets are delivered the handshake is over, so the client has
    // adopted the desk's secret and the saved copies belong together.
    ASSERT_TRUE(client.stub->wait_for_packets(1));
    ASSERT_TRUE(desk.stub->wait_for_packets(1));
    client_saved = client.secrets();
    desk_saved = desk.secrets();
    client.stop();
    desk.stop();
  }
  switchboard board;
  side client(board, true, "C.1 ");
  side desk(board, false, "D.1 ");
  // Follows the name C.1, so lines logged by the first client under C.0 are not counted.
  net_test::log_collector log("C.1 rptSafeChannel: ");
  desk.channel->secret_set(desk_saved);
  client.channel->secret_set(client_saved);
  desk.start("desk again");
  client.start("client again");
  ASSERT_TRUE(client.stub->wait_for_status("session_connect"));
  ASSERT_TRUE(desk.stub->wait_for_status("session_connect"));
  EXPECT_EQ(log.starting("using restart&reconnect secrets").size(), 1u);
  EXPECT_EQ(log.starting("client is reconnecting").size(), 1u);
  client.channel->send(1, netbuf::from_string("resumed"));
  ASSERT_TRUE(desk.stub->wait_for_packets(2));
  EXPECT_THAT(desk.stub->packets().at(1), ElementsAre("resumed"));
  EXPECT_EQ(client.stub->count_status("invalid_reconnect") + desk.stub->count_status("invalid_reconnect"), 0u);
  client.stop();
  desk.stop();
}

TEST(safe_channel_handshake, a_refused_peer_is_reported_and_its_carrier_stopped_before_a_fresh_one_is_fetched) {
  auto proving = [](std::function<std::string(const std::string&)> proof) {
    desk_script script;
    script.proof = std::move(proof);
    return script;
  };
  desk_script early_data;
  // The proof that follows is a correct one, so the refusal can come only from the data sent ahead
  // of it.
  early_data.before_auth2 = [](scripted_peer& peer) { peer.send(0, piece("too early", 0)); };
  struct Case {
    const char* what;
    desk_script script;
  };
  const Case cases[] = {
      {"a proof of the wrong length", proving([](const std::string&) { return std::string("short"); })},
      {"a proof over another secret",
       proving([](const std::string& challenge) { return xstd::get_md5("another secret" + challenge); })},
      {"an empty proof", proving([](const std::string&) { return std::string(); })},
      {"a data packet before the proof", early_data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted_session session;
    // start() and not connect(), because a refused peer never gets as far as session_connect.
    session.start(c.script);
    ASSERT_TRUE(session.client.stub->wait_for_status("invalid_reconnect"));
    EXPECT_TRUE(session.desk->wait_for_broken());
    EXPECT_TRUE(session.board.wait_taken(carrier_harness::client, 2));
    ASSERT_TRUE(session.client.stub->wait_for_status("connected", 2));
    // No desk was attached for the second carrier, so nobody answers its INIT and the list stops
    // at the second "connected".
    EXPECT_THAT(session.client.stub->statuses(), ElementsAre("connected", "invalid_reconnect", "connected"));
    EXPECT_EQ(session.client.stub->packet_count(), 0u);
  }
}

TEST(safe_channel_handshake, a_peer_that_answers_with_name_and_count_only_gets_neither_vint_nor_pieces) {
  scripted_session session;
  desk_script old_desk;
  old_desk.short_form = true;
  session.connect(old_desk);
  session.client.channel->send(0, netbuf::from_string(std::string(2000, 'w')));
  // The desk's channel still reads 4-byte lengths, so the packet arriving
  // at all shows the framing unchanged.
  const auto packets = session.desk->wait_for_packets(3);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[1].body, "client hello");
  EXPECT_EQ(packets[2].body, std::string(2000, 'w'));
}

TEST(safe_channel_handshake, a_peer_whose_first_packet_is_data_takes_no_part_in_acknowledgements) {
  scripted_session session;
  net_test::log_collector log("C.0 rptSafeChannel: ");
  session.next_desk([](scripted_peer& desk, int32_t function, const netbuf&) {
    // Answers the INIT with data in place of an INIT of its own. On a client's first carrier this
    // marks an older peer; once a session has been proven, the same answer is refused.
    if (function == k_control) desk.send(k_initial, netbuf::from_string("plain data"));
  });
  session.client.start("client hello");
  ASSERT_TRUE(session.client.stub->wait_for_packets(1));
  EXPECT_THAT(session.client.stub->packets().at(k_initial), ElementsAre("plain data"));
  EXPECT_THAT(log.starting("connection initialized"), ElementsAre("connection initialized: old=1"));
}

TEST(safe_channel_handshake, a_stream_that_turns_raw_is_handed_up_unframed) {
  scripted_session session;
  session.next_desk([](scripted_peer& desk, int32_t, const netbuf&) {
    // Goes through the desk's channel without a packet frame around it, so the client meets the
    // version line of an RFB stream where it expects a length.
    desk.channel().send(netbuf::from_string("RFB 003.008\n"));
  });
  session.client.channel->send(0, netbuf::from_string("dropped with the queues"));
  session.client.start("client hello");
  ASSERT_TRUE(session.client.stub->wait_for_raw("RFB 003.008\n"));
  EXPECT_EQ(session.client.stub->packet_count(), 0u);
  // The queues went with the framing: the desk had the INIT and nothing else.
  EXPECT_EQ(session.desk->packets().size(), 1u);
}

TEST(safe_channel_worker, a_factory_without_a_carrier_leaves_the_worker_idle_until_the_session_reconnects) {
  struct Case {
    const char* what;
    switchboard_factory::refusal how;
    const char* status;
  };
  const Case cases[] = {
      {"the session must connect again", switchboard_factory::refusal::repeat_connect, "broken"},
      {"the connection failed", switchboard_factory::refusal::failure, "connect_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    switchboard board;
    side client(board, true, "C.0 ");
    client.channel->secret_set({});
    client.board_factory->refuse(c.how);
    client.start("client hello");
    ASSERT_TRUE(client.stub->wait_for_status(c.status));
    // A single status after the failed fetch: the worker does not try again by itself.
    EXPECT_THAT(client.stub->statuses(), ElementsAre(c.status));
    client.board_factory->refuse(switchboard_factory::refusal::none);
    client.channel->reconnect();
    ASSERT_TRUE(client.stub->wait_for_status("connected"));
    EXPECT_THAT(client.stub->statuses(), ElementsAre(c.status, "connected"));
    // The refused fetch took nothing from the board, so only the carrier after reconnect() counts.
    EXPECT_EQ(board.taken(carrier_harness::client), 1u);
    client.stop();
  }
}

TEST(safe_channel_worker, reconnect_with_an_open_carrier_stops_it_and_reports_broken_after_a_pause_that_leaves_the_lock_free) {
  scripted_session session;
  session.connect();
  net_test::log_collector log("C.0 thread: ");
  session.client.channel->reconnect();
  // Logged at the start of the pause, which lets the checks below run inside it without relying on
  // a sleep of their own.
  ASSERT_TRUE(log.wait_for("stopping current transport "));
  EXPECT_TRUE(session.desk->wait_for_broken());
  {
    // The worker is in its pause now; it does not hold the library lock.
    vexa::library_lock lock;
    // Still "connected" and "session_connect": the carrier is already gone, but the session is
    // told only after the pause.
    EXPECT_EQ(session.client.stub->statuses().size(), 2u);
  }
  ASSERT_TRUE(session.client.stub->wait_for_status("broken"));
  EXPECT_THAT(session.client.stub->statuses(), ElementsAre("connected", "session_connect", "broken"));
  EXPECT_FALSE(session.client.connected());
  // The stub was not told to reconnect, so "broken" is the end of it and no second carrier is
  // fetched.
  EXPECT_EQ(session.board.taken(carrier_harness::client), 1u);
}

TEST(safe_channel_stop, waits_for_the_queues_within_its_grace_or_drops_them_when_clean) {
  struct Case {
    const char* what;
    int64_t grace;
    bool clean;
    bool waits;
  };
  const Case cases[] = {
      {"grace 1, packets still queued", 1, false, true},
      {"grace 0 and clean", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lets real time pass during the wait below while the channel's own time stands still, so the
    // grace cannot run out before advance(2000).
    vexa_testing::manual_clock clock;
    net_test::log_collector log("C.0 ");
    scripted_session session;
    // A desk that never answers: the client's packets stay queued.
    session.next_desk([](scripted_peer&, int32_t, const netbuf&) {});
    session.client.start("client hello");
    ASSERT_TRUE(session.client.stub->wait_for_status("connected"));
    session.client.channel->send(0, netbuf::from_string("queued"));
    session.client.channel->stop(c.grace, c.clean);
    if (c.waits) {
      // The stop thread looks ten times a second; after a few looks the
      // channel is still waiting for its queue.
      EXPECT_FALSE(session.client.stub->wait_until(
          [](const session_stub& s) { return s.count_status("stopped") > 0; }, std::chrono::milliseconds(350)));
      EXPECT_FALSE(session.desk->is_broken());
      clock.advance(2000);
    }
    ASSERT_TRUE(session.client.stub->wait_for_status("stopped"));
    EXPECT_TRUE(session.desk->wait_for_broken());
    EXPECT_TRUE(log.wait_for("thread: channel stopped, exiting..."));
  }
}

TEST(safe_channel_bad_input, a_packet_the_channel_cannot_take_drops_the_carrier_with_one_broken) {
  struct Case {
    const char* what;
    std::function<void(scripted_peer&)> send;
  };
  const Case cases[] = {
      {"an unterminated run of pieces past the cap",
       [](scripted_peer& desk) {
         const std::string mebibyte(1 << 20, 'r');
         // Starts at 0 and runs while sent is not above the cap, which makes one piece more than
         // fit: a cap of n MiB gets n + 1 of them.
         for (size_t sent = 0; sent <= vexa::rptSafeChannel::k_max_reassembly_bytes; sent += mebibyte.size())
           desk.send(0, piece(mebibyte, 1));
       }},
      {"unterminated runs on many channels, each below the cap, past it together",
       [](scripted_peer& desk) {
         const std::string mebibyte(1 << 20, 'r');
         // A new channel for each piece, so no run holds more than 1 MiB and only a cap on the sum
         // can stop them.
         int32_t channel = 0;
         for (size_t sent = 0; sent <= vexa::rptSafeChannel::k_max_reassembly_bytes; sent += mebibyte.size())
           desk.send(channel++, piece(mebibyte, 1));
       }},
      {"a data packet without a trailer", [](scripted_peer& desk) { desk.send(0, netbuf::from_string("x")); }},
      {"a trailer whose length runs past the packet",
       [](scripted_peer& desk) { desk.send(0, netbuf::from_string(vexa_testing::raw({1, 9, 1}))); }},
      {"a control packet without its count", [](scripted_peer& desk) {
         netbuf p;
         vexa_packet<const char*>::push(p, "rcount");
         desk.send(k_control, p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted_session session;
    session.connect();
    c.send(*session.desk);
    ASSERT_TRUE(session.client.stub->wait_for_status("broken"));
    EXPECT_TRUE(session.desk->wait_for_broken());
    // The stub is not set to reconnect, so the list ends here, and a second "broken" for the same
    // packet would show.
    EXPECT_THAT(session.client.stub->statuses(), ElementsAre("connected", "session_connect", "broken"));
    EXPECT_EQ(session.client.stub->packet_count(), 0u);
  }
}

TEST(safe_channel_bad_input, runs_that_end_give_their_bytes_back_to_the_shared_cap) {
  scripted_session session;
  session.connect();
  scripted_peer& desk = *session.desk;
  const std::string mebibyte(1 << 20, 'm');
  // Two runs held at once, 15 MiB together; the first one's end frees room
  // for the second to grow to 15 MiB on its own.
  for (int i = 0; i < 8; ++i) desk.send(0, piece(mebibyte, 1));
  for (int i = 0; i < 7; ++i) desk.send(1, piece(mebibyte, 1));
  desk.send(0, piece("end of 0", 2));
  // Run 1 grows from 7 to 15 MiB. If the 8 MiB of run 0 were still counted after its end, the
  // shared total would be 23 MiB and not 15.
  for (int i = 0; i < 8; ++i) desk.send(1, piece(mebibyte, 1));
  desk.send(1, piece("end of 1", 2));
  ASSERT_TRUE(session.client.stub->wait_for_packets(2));
  const auto received = session.client.stub->packets();
  ASSERT_EQ(received.at(0).size(), 1u);
  ASSERT_EQ(received.at(1).size(), 1u);
  // The 8 added are the characters of "end of 0".
  EXPECT_EQ(received.at(0)[0].size(), 8 * mebibyte.size() + 8);
  EXPECT_EQ(received.at(1)[0].size(), 15 * mebibyte.size() + 8);
  EXPECT_EQ(received.at(1)[0].substr(15 * mebibyte.size()), "end of 1");
  EXPECT_THAT(session.client.stub->statuses(), ElementsAre("connected", "session_connect"));
}

TEST(safe_channel_bad_input, pieces_from_a_peer_that_has_not_proven_itself_are_refused_and_not_kept) {
  desk_script piece_before_proof;
  piece_before_proof.before_auth2 = [](scripted_peer& peer) { peer.send(0, piece("early ", 1)); };
  struct Case {
    const char* what;
    // Connect once and cut that carrier before the peer under test comes.
    bool after_a_session;
    scripted_peer::responder peer;
  };
  const Case cases[] = {
      {"a piece between the peer's INIT and its proof", false, handshake_answer(piece_before_proof)},
      {"a piece as the first packet of a later carrier", true,
       [](scripted_peer& peer, int32_t function, const netbuf&) {
         // Stands where the client expects an INIT. A session was already proven on the first
         // carrier, so this peer is refused and not taken for an older one.
         if (function == k_control) peer.send(0, piece("early ", 1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scripted_session session;
    session.client.stub->reconnect_on_broken = true;
    if (c.after_a_session) {
      session.connect();
      session.next_desk(c.peer);
      session.board.pair(0).cut();
    } else {
      session.next_desk(c.peer);
      session.client.start("client hello");
    }
    ASSERT_TRUE(session.client.stub->wait_for_status("invalid_reconnect"));
    // A peer that proves itself on the next carrier finds nothing of the
    // refused piece in front of its own.
    desk_script proving;
    // A client that was refused on its first carrier has no secret yet and must be told one. After
    // a completed session it holds k_secret, and the proof is enough.
    proving.reveal = !c.after_a_session;
    scripted_peer& honest = session.next_desk(proving);
    ASSERT_TRUE(session.client.stub->wait_until([&](const session_stub& s) {
      return s.count_status("session_connect") > (c.after_a_session ? 1u : 0u);
    }));
    // The last piece of a run that was never begun on this carrier. Had the refused piece been
    // kept, the session would get "early tail".
    honest.send(0, piece("tail", 2));
    ASSERT_TRUE(session.client.stub->wait_for_packets(1));
    EXPECT_THAT(session.client.stub->packets().at(0), ElementsAre("tail"));
  }
}

TEST(safe_channel_handshake, a_peer_that_restarted_with_nothing_received_makes_both_counts_begin_again) {
  scripted_session session;
  session.client.stub->reconnect_on_broken = true;
  session.connect();
  session.client.channel->send(0, netbuf::from_string("before the restart"));
  // Gives the client data from the old desk. This is what separates the case from those in which a
  // count of 0 made the client resend everything: a desk that had sent data and now claims to have
  // received nothing must have started afresh.
  session.desk->send(0, piece("from the old desk", 0));
  ASSERT_TRUE(session.client.stub->wait_for_packets(1));
  ASSERT_EQ(session.desk->wait_for_packets(4).size(), 4u);
  desk_script restarted;
  restarted.reveal = false;
  // No cut is needed, since next_desk closes the old desk and its carrier with it.
  scripted_peer& second = session.next_desk(restarted);
  ASSERT_TRUE(session.client.stub->wait_for_status("session_connect", 2));
  EXPECT_EQ(session.client.stub->reinits(), 1);
  session.client.channel->send(1, netbuf::from_string("after the restart"));
  // INIT, AUTH2, then only the new packet: nothing of before is resent.
  const auto packets = second.wait_for_packets(3);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[2].body, "after the restart" + trailer_bytes(0));
}

// The cap trips while packets that waited for the carrier go down in
// groups, part-way through one: what did not go waits for the next
// carrier, which gets every packet the first one did not, once and in
// order.
TEST(safe_channel_bad_input, packets_still_waiting_when_the_cap_trips_go_to_the_next_carrier) {
  scripted_session session(true);
  session.client.stub->reconnect_on_broken = true;
  constexpr size_t k_total = vexa::rptSafeChannel::k_max_unacknowledged + 3000;
  // Each payload is its own number, so the check at the end can name the first packet that is
  // missing or out of place.
  for (size_t i = 0; i < k_total; ++i) session.client.channel->send(1, netbuf::from_string(std::to_string(i)));
  session.connect();
  ASSERT_TRUE(session.client.stub->wait_for_status("broken"));
  ASSERT_TRUE(session.desk->wait_for_broken());
  // Read only after the desk has seen its carrier break, so the list can no longer grow and its
  // size is the true count to report.
  const std::vector<scripted_peer::packet> first = data_of(session.desk->packets());
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].function, k_initial);
  desk_script again;
  again.reveal = false;
  again.received = first.size();
  scripted_peer& second = session.next_desk(again);
  ASSERT_TRUE(session.client.stub->wait_for_status("session_connect", 2));
  // The initial packet counts as well. If the first desk got 5 packets, these were the initial one
  // and 0 to 3, and the second carrier has to begin with 4.
  const size_t left = k_total + 1 - first.size();
  // Its INIT and AUTH2, then the data.
  const std::vector<scripted_peer::packet> later = data_of(second.wait_for_packets(2 + left));
  std::vector<scripted_peer::packet> all = first;
  all.insert(all.end(), later.begin(), later.end());
  ASSERT_EQ(all.size(), k_total + 1);
  for (size_t i = 0; i < k_total; ++i) {
    if (all[i + 1].function == 1 && all[i + 1].body == std::to_string(i) + trailer_bytes(0)) continue;
    ADD_FAILURE() << "packet " << i << " missing or out of order";
    // Stops at the first mismatch, because one missing packet shifts those behind it and would
    // report thousands more.
    break;
  }
}

TEST(safe_channel_bad_input, a_peer_that_never_acknowledges_loses_the_carrier_once_the_cap_is_reached) {
  scripted_session session(true);
  session.connect();
  // With the initial packet, which counts too, this makes one more than the cap. The scripted desk
  // answers only the INIT, so none of them is acknowledged.
  for (size_t i = 0; i < vexa::rptSafeChannel::k_max_unacknowledged; ++i)
    session.client.channel->send(0, netbuf::from_string("u"));
  ASSERT_TRUE(session.client.stub->wait_for_status("broken"));
  EXPECT_TRUE(session.desk->wait_for_broken());
  EXPECT_THAT(session.client.stub->statuses(), ElementsAre("connected", "session_connect", "broken"));
}

}  // namespace
