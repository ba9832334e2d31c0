#pragma once
// The strand every task of the relay double runs on, so that a client under
// test on several I/O threads never meets two of the double's tasks at once.
#include <functional>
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

  // Runs `f` on the strand: at once on it, or from a thread that does not
  // run the I/O context (the test's own thread before or after running it);
  // posted from any other I/O thread.
  void Run(std::function<void()> f) const {
    auto* io = inner_.target<boost::asio::io_context::executor_type>();
    if (strand_.running_in_this_thread() || !io || !io->running_in_this_thread()) {
      f();
      return;
    }
    boost::asio::post(strand_, std::move(f));
  }

 private:
  boost::asio::any_io_executor inner_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
};

}  // namespace tests::relay_double
