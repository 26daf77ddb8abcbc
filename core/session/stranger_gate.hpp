#pragma once
// Limits on peers that are nobody yet, so that any host of the LAN cannot take the listener away
// from paired devices: connections that have not sent their handshake frame are capped in total
// and per source address (the oldest is closed beyond a cap), live control sessions are capped
// per address, and so are first contacts (devices trusted on first use) per address and minute.
// Devices first met in this run are held to a text allowance and a share of the descriptors, and
// the first frames of unidentified connections share one memory budget.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/async/cancellation.hpp"

namespace vantorile::core {

struct StrangerLimits {
  std::size_t pending_total = 64;             // connections not yet identified, all addresses
  std::size_t pending_per_address = 8;        // the same, per source address
  std::size_t sessions_per_address = 16;      // live control sessions whose peer has that address
  std::size_t first_contacts_per_minute = 8;  // devices pinned on first use, per address
  std::chrono::milliseconds first_contact_window{60000};
  // Bytes of first frames held for connections not identified yet, all of them together; each
  // connection's first `first_frame_free` bytes are outside it (a handshake record is small).
  std::size_t first_frame_budget = 64u * 1024u * 1024u;
  std::size_t first_frame_free = 64u * 1024u;
  // Texts of a device first met in this run: a burst, then a modest rate, and no more than a
  // total for the run (a burst of 0: no allowance).
  std::size_t newcomer_text_burst = 300;
  std::size_t newcomer_texts_per_second = 30;
  std::size_t newcomer_texts_total = 5000;
  // Live sessions of devices first met in this run, all addresses together; 0 takes a quarter
  // of the descriptor limit. The rest stays for paired devices and their transfers.
  std::size_t newcomer_sessions = 0;
};

StrangerLimits stranger_limits();
// Tests and benchmarks; the defaults are the product's.
void set_stranger_limits(const StrangerLimits& limits);

class StrangerGate;

// The place of one unidentified connection in the gate; leaves it when released or destroyed.
// The token is cancelled when the gate closes the connection to make room for a newer one.
class PendingTicket {
 public:
  PendingTicket() = default;
  PendingTicket(PendingTicket&& o) noexcept;
  PendingTicket& operator=(PendingTicket&& o) noexcept;
  PendingTicket(const PendingTicket&) = delete;
  PendingTicket& operator=(const PendingTicket&) = delete;
  ~PendingTicket() { release(); }

  const CancellationToken& closed() const { return token_; }
  void release();

 private:
  friend class StrangerGate;
  PendingTicket(std::shared_ptr<StrangerGate> gate, std::uint64_t id, CancellationToken token)
      : gate_(std::move(gate)), id_(id), token_(std::move(token)) {}
  std::shared_ptr<StrangerGate> gate_;
  std::uint64_t id_ = 0;
  CancellationToken token_;
};

class StrangerGate : public std::enable_shared_from_this<StrangerGate> {
 public:
  // Who was closed to make room, for the caller's log line.
  struct Evicted {
    std::string address;
    const char* cap;  // "per address" or "total"
  };

  // Admits a connection from `address` (IP text). Beyond a cap the oldest connection of that
  // address (else the oldest of all) has its ticket's token cancelled and leaves the gate.
  PendingTicket admit(const std::string& address, std::vector<Evicted>* evicted = nullptr);

  // Takes one first-contact from the address's budget of the last window; false when spent.
  bool take_first_contact(const std::string& address);

  // Devices pinned on first use in this run: their texts and sessions are held to the newcomer
  // limits; every other identified device is paired.
  void note_newcomer(const std::string& device_id);
  bool is_newcomer(const std::string& device_id) const;
  // Addresses of paired devices' sessions: their connections have places of their own, which
  // strangers can neither take nor close.
  void note_paired_address(const std::string& address);
  bool is_paired_address(const std::string& address) const;

  enum class TextVerdict { Paired, Allowed, Refused };
  // One text from the device: Paired for a paired device, else within or beyond its allowance.
  TextVerdict take_text(const std::string& device_id);

  // The shared budget of first-frame bytes: takes n bytes when they fit, gives them back later.
  bool take_frame_bytes(std::size_t n);
  void give_frame_bytes(std::size_t n);
  std::size_t held_frame_bytes() const;
  // The most live sessions of newcomers (the limit, or a quarter of the descriptor limit).
  static std::size_t newcomer_session_cap();

  std::size_t pending() const;
  std::size_t pending_from(const std::string& address) const;

 private:
  friend class PendingTicket;
  struct Entry {
    std::uint64_t id;
    std::string address;
    CancellationToken token;
    bool reserved = false;  // a paired address's place: outside the caps on strangers
  };
  void remove(std::uint64_t id);

  mutable std::mutex m_;
  std::uint64_t next_id_ = 1;
  std::list<Entry> pending_;  // oldest first
  std::unordered_map<std::string, std::size_t> per_address_;
  std::unordered_map<std::string, std::vector<std::chrono::steady_clock::time_point>> first_contacts_;
  struct TextAllowance {
    double tokens = 0;
    std::size_t taken = 0;
    std::chrono::steady_clock::time_point refilled;
  };
  std::unordered_map<std::string, TextAllowance> newcomers_;
  std::unordered_set<std::string> paired_addresses_;
  std::size_t held_frame_bytes_ = 0;
};

}  // namespace vantorile::core
