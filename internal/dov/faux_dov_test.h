// A fake Dov service on 127.0.0.1 for tests: answers every request through a
// function of its body (a fixed answer by default) and keeps what it received.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sorvane::dov {

// One thread serves one connection at a time. m_ protects the answer function and what was
// received; the counter and the end flag are atomic, so they are read without it.
class FauxDov {
 public:
  using Reponse = std::pair<int, std::string>;

  // Port 0 asks the system for a free port, which url() reads back. The thread starts in the body,
  // once the members declared after fil_ that it uses are built.
  FauxDov() : accepteur_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    fil_ = std::thread([this] { servir(); });
  }
  ~FauxDov() {
    // Set before the connection below, so that the thread sees it when accept returns. The join
    // must end before the members are destroyed.
    fin_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket s(io_);
    s.connect(accepteur_.local_endpoint(), ec);  // wakes the accept
    fil_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(accepteur_.local_endpoint().port()) + "/v1/systemone";
  }
  // The same answer to every request.
  void repondre(int statut, std::string corps) {
    std::lock_guard l(m_);
    // The lambda owns its copy of the answer and returns a new copy for each request.
    fonction_ = [r = Reponse{statut, std::move(corps)}](const std::string&) { return r; };
  }
  // An answer computed from each request's body.
  void repondre(std::function<Reponse(const std::string&)> f) {
    std::lock_guard l(m_);
    fonction_ = std::move(f);
  }
  int requetes() const { return n_; }
  std::string dernierCorps() {
    std::lock_guard l(m_);
    // Empty when nothing has been received yet; the result is a copy, usable after the lock is
    // released.
    return corps_.empty() ? "" : corps_.back();
  }
  std::vector<std::string> corps() {
    std::lock_guard l(m_);
    return corps_;
  }
  std::string derniereAutorisation() {
    std::lock_guard l(m_);
    return autorisation_;
  }

 private:
  void servir() {
    namespace http = boost::beast::http;
    while (!fin_) {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      accepteur_.accept(s, ec);
      // A failed accept ends the service as well as the flag does.
      if (ec || fin_) break;
      boost::beast::flat_buffer b;
      http::request<http::string_body> req;
      http::read(s, b, req, ec);
      // A request that cannot be read is dropped: neither counted nor answered.
      if (ec) continue;
      http::response<http::string_body> rep;
      {
        // Held while the answer function runs, so that function must not call repondre, corps,
        // dernierCorps or derniereAutorisation, which lock the same mutex. Recording comes before
        // the write: a client that has its answer finds its request already counted.
        std::lock_guard l(m_);
        ++n_;
        corps_.push_back(req.body());
        autorisation_ = std::string(req[http::field::authorization]);
        auto [statut, corps] = fonction_ ? fonction_(req.body()) : Reponse{200, "{}"};
        rep.result(statut);
        rep.body() = std::move(corps);
      }
      rep.version(11);
      rep.set(http::field::content_type, "application/json");
      // The loop reads one request per connection, so the client is told not to reuse it.
      rep.keep_alive(false);
      // Sets Content-Length from the body, so it must follow the assignment of the body.
      rep.prepare_payload();
      http::write(s, rep, ec);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor accepteur_;
  std::thread fil_;
  std::atomic<bool> fin_{false};
  std::mutex m_;
  std::function<Reponse(const std::string&)> fonction_;
  std::atomic<int> n_{0};
  std::vector<std::string> corps_;
  std::string autorisation_;
};

}  // namespace sorvane::dov
