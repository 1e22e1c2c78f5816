/*
 * Keeps the sessions in a map under the table's mutex and hands them out as shared pointers. A
 * session dropped from the map therefore lives on while a caller still holds it. Both eviction and
 * close take the session out first and end it after unlocking, so on_end_ runs with neither mutex
 * held.
 */
#include "zelk/mcp/http_sessions.h"

namespace zelk::mcp {

std::shared_ptr<Session> SessionTable::open(const std::string& id,
                                            const std::shared_ptr<const McpServerConfig>& config) {
  auto session = std::make_shared<Session>();
  session->handler = McpServerHandler::with_random_suffix(config);
  session->last_used = std::chrono::steady_clock::now();
  std::shared_ptr<Session> put_out;
  {
    std::lock_guard lock(mutex_);
    if (sessions_.size() >= kMaxHttpSessions) {
      auto oldest = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second->last_used < oldest->second->last_used) oldest = it;
      }
      put_out = std::move(oldest->second);
      sessions_.erase(oldest);
    }
    sessions_[id] = session;
  }
  if (put_out) end(*put_out);
  return session;
}

std::shared_ptr<Session> SessionTable::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second->last_used = std::chrono::steady_clock::now();
  return it->second;
}

void SessionTable::close(const std::string& id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  end(*session);
}

void SessionTable::end(Session& session) {
  {
    std::lock_guard lock(session.mutex);
    // Set under the session's mutex, so that a waiter which has just checked closed under it
    // cannot miss the notification that follows.
    session.closed = true;
  }
  session.changed.notify_all();
  on_end_();
}

}  // namespace zelk::mcp
