#include "core/session/stranger_gate.hpp"

#include <algorithm>

namespace vantorile::core {

namespace {
std::mutex g_mutex;
StrangerLimits g_limits;
}  // namespace

StrangerLimits stranger_limits() {
  std::lock_guard lk(g_mutex);
  return g_limits;
}

void set_stranger_limits(const StrangerLimits& limits) {
  std::lock_guard lk(g_mutex);
  g_limits = limits;
}

PendingTicket::PendingTicket(PendingTicket&& o) noexcept
    : gate_(std::move(o.gate_)), id_(o.id_), token_(std::move(o.token_)) {}

PendingTicket& PendingTicket::operator=(PendingTicket&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
    id_ = o.id_;
    token_ = std::move(o.token_);
  }
  return *this;
}

void PendingTicket::release() {
  if (auto gate = std::exchange(gate_, nullptr)) gate->remove(id_);
}

PendingTicket StrangerGate::admit(const std::string& address, std::vector<Evicted>* evicted) {
  const StrangerLimits limits = stranger_limits();
  std::vector<CancellationToken> to_close;
  PendingTicket ticket;
  {
    std::lock_guard lk(m_);
    const auto drop = [&](std::list<Entry>::iterator it, const char* cap) {
      if (evicted) evicted->push_back(Evicted{it->address, cap});
      to_close.push_back(it->token);
      if (--per_address_[it->address] == 0) per_address_.erase(it->address);
      pending_.erase(it);
    };
    // Room for the newcomer: first within its own address, then overall.
    while (limits.pending_per_address > 0 && per_address_[address] >= limits.pending_per_address) {
      auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Entry& e) { return e.address == address; });
      drop(it, "per address");
    }
    while (limits.pending_total > 0 && pending_.size() >= limits.pending_total) drop(pending_.begin(), "total");
    const std::uint64_t id = next_id_++;
    CancellationToken token;
    pending_.push_back(Entry{id, address, token});
    ++per_address_[address];
    ticket = PendingTicket(shared_from_this(), id, std::move(token));
  }
  // Cancelling wakes the connections' tasks; never under the gate's lock.
  for (const auto& t : to_close) t.cancel();
  return ticket;
}

void StrangerGate::remove(std::uint64_t id) {
  std::lock_guard lk(m_);
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == pending_.end()) return;  // already closed to make room
  if (--per_address_[it->address] == 0) per_address_.erase(it->address);
  pending_.erase(it);
}

bool StrangerGate::take_first_contact(const std::string& address) {
  const StrangerLimits limits = stranger_limits();
  if (limits.first_contacts_per_minute == 0) return true;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(m_);
  // Forget addresses whose whole window has passed, so the table stays as small as the traffic.
  for (auto it = first_contacts_.begin(); it != first_contacts_.end();) {
    std::erase_if(it->second, [&](auto t) { return now - t >= limits.first_contact_window; });
    it = it->second.empty() ? first_contacts_.erase(it) : std::next(it);
  }
  auto& seen = first_contacts_[address];
  if (seen.size() >= limits.first_contacts_per_minute) return false;
  seen.push_back(now);
  return true;
}

std::size_t StrangerGate::pending() const {
  std::lock_guard lk(m_);
  return pending_.size();
}

std::size_t StrangerGate::pending_from(const std::string& address) const {
  std::lock_guard lk(m_);
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

}  // namespace vantorile::core
