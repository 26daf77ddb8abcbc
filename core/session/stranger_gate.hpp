#pragma once
// Limits on peers that are nobody yet, so that any host of the LAN cannot take the listener away
// from paired devices: connections that have not sent their handshake frame are capped in total
// and per source address (the oldest is closed beyond a cap), live control sessions are capped
// per address, and so are first contacts (devices trusted on first use) per address and minute.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async/cancellation.hpp"

namespace vantorile::core {

struct StrangerLimits {
  std::size_t pending_total = 64;          // connections not yet identified, all addresses
  std::size_t pending_per_address = 8;     // the same, per source address
  std::size_t sessions_per_address = 16;   // live control sessions whose peer has that address
  std::size_t first_contacts_per_minute = 8;  // devices pinned on first use, per address
  std::chrono::milliseconds first_contact_window{60000};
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

  std::size_t pending() const;
  std::size_t pending_from(const std::string& address) const;

 private:
  friend class PendingTicket;
  struct Entry {
    std::uint64_t id;
    std::string address;
    CancellationToken token;
  };
  void remove(std::uint64_t id);

  mutable std::mutex m_;
  std::uint64_t next_id_ = 1;
  std::list<Entry> pending_;  // oldest first
  std::unordered_map<std::string, std::size_t> per_address_;
  std::unordered_map<std::string, std::vector<std::chrono::steady_clock::time_point>> first_contacts_;
};

}  // namespace vantorile::core
