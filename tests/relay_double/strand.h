#pragma once
// The strand every task of the relay double runs on, so that a client under
// test on several I/O threads never meets two of the double's tasks at once.
#include <functional>
#include <future>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace tests::relay_double {

class Strand {
 public:
  explicit Strand(boost::asio::any_io_executor ex) : inner_(ex), strand_(boost::asio::make_strand(ex)) {}
  boost::asio::any_io_executor Executor() const { return strand_; }

  // Runs `f` on the strand: at once on it or when the context is stopped;
  // posted from another of the context's threads; from a thread of the test
  // while the context runs elsewhere (an IoThread), on the strand before it
  // returns.
  void Run(std::function<void()> f) const {
    auto* io = inner_.target<boost::asio::io_context::executor_type>();
    if (strand_.running_in_this_thread() || !io || io->context().stopped()) {
      f();
      return;
    }
    if (io->running_in_this_thread()) {
      boost::asio::post(strand_, std::move(f));
      return;
    }
    std::promise<void> done;
    boost::asio::post(strand_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  boost::asio::any_io_executor inner_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
};

}  // namespace tests::relay_double
