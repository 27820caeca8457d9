#!/usr/bin/env python3
"""The co_await shape check on snippets of each shape it allows and refuses."""

import importlib.machinery
import importlib.util
import pathlib
import sys
import unittest

SCRIPT = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else "scripts/check-co-await")
loader = importlib.machinery.SourceFileLoader("check_co_await", str(SCRIPT))
spec = importlib.util.spec_from_loader("check_co_await", loader)
check = importlib.util.module_from_spec(spec)
loader.exec_module(check)

ALLOWED = [
    "co_await timer.async_wait(use_awaitable);",
    "auto [ec, n] = co_await socket.async_read_some(buffer(data), kTuple);",
    "const std::optional<Result<Reply>> item = co_await stream.next();",
    "closing = co_await read_head(first);",
    "state->step = co_await on_tick();",
    "co_return co_await send(Opcode::kText, text);",
    "if (!item) item = co_await messages.next();",
    "while (reading) co_await post(executor, use_awaitable);",
    "for (;;) { auto got = co_await read(scratch); }",
    "else co_await close(true);",
    "auto reply = co_await (client.*Operation)(request);",
    "auto reply = co_await ((*client).*R::kFindMany)(find);",
    "auto stream = co_await std::move(opened);",
    "Status status = co_await call<Request, Reply>(channel, request,\n    method);",
    "// if (co_await x) in a comment\nco_await y;",
    "log(\"if (co_await x)\");\nco_await y;",
    "spawn(executor, [&]() -> awaitable<void> { co_await step(); }, detached);",
    "auto run = [&]() -> awaitable<std::pair<int, Item>> { co_await step(); };",
    "auto run = [&] { co_await step(); };",
    "awaitable<void> Connection::run() const noexcept { co_await step(); }",
    "struct Peer final : Base { awaitable<void> run() { co_await step(); } };",
    "if (ready) { co_await step(); } else { co_await other(); }",
    "do { co_await step(); } while (more);",
    "try { co_await step(); } catch (...) {}",
    "switch (kind) { case Kind::kText: { co_await send(text); break; } }",
    "Options options{.limit = 4};\nco_await step(options);",
    "Status status = co_await unary(channel_, &interceptor_, &encode<Request>, &request, *this);",
    "auto [ec, n] = co_await stream_.async_read_some(asio::buffer(&byte, 1), kTuple);",
    "co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));",
    "co_await write(state->frames[0], Kind::kText, 300ms, -1, \"\");",
    "co_await stream.socket().async_connect(server, kTuple);",
    "#define CALL_ONE(operation) \\\n  {                         \\\n    auto reply = co_await operation(request); \\\n  }",
]

REFUSED = [
    "if (!co_await write_front(count)) fail();",
    "if ((closing = co_await serve_request())) co_return;",
    "if (Closing failed = co_await write(head)) co_return failed;",
    "while (co_await more()) {}",
    "bool ok = ready && co_await wait();",
    "if (ec && (co_await this_coro::cancellation_state).cancelled()) throw;",
    "auto x = flag ? co_await a() : b;",
    "co_return into_reply(co_await handler(request));",
    "auto call = make_shared<State>(co_await this_coro::executor, path);",
    "co_await co_spawn(co_await this_coro::executor, run(), use_awaitable);",
    "co_await handler(std::move(upgraded));",
    "reason = co_await relay(call, sender, std::move(early), clock);",
    "auto woken = co_await (read(kTuple) || deadline.async_wait(kTuple));",
    "co_await write(Buffer{data, size});",
    "int total = co_await count() + 1;",
    "co_return co_await next() == 0;",
    "done |= co_await step();",
    "auto got = 1 + co_await read();",
    "g(Foo{co_await f()});",
    "T r{co_await f()};",
    "Reply r = {co_await f()};",
    "auto all = std::vector<int>{co_await f()};",
    "co_return R{.x = co_await f()};",
    "int twice = co_await f()*2;",
    "int less = co_await f()-1;",
    "bool few = co_await f()<3;",
    "co_return co_await next()-1;",
    "co_await f(std::string(p));",
    "co_await f(make());",
    "co_await f(a + b);",
    "co_await close(!done);",
    "co_await ping({});",
    "co_await post(socket->get_executor(), use_awaitable);",
    "co_await read(asio::buffer(scratch().data(), 4), kTuple);",
    "#define CALL_ONE(operation) total += co_await operation(request); \\\n  ++calls;",
]


class Shapes(unittest.TestCase):
    def test_allowed_shapes_pass(self):
        for snippet in ALLOWED:
            with self.subTest(snippet=snippet):
                self.assertEqual(check.check_source(snippet), [])

    def test_refused_shapes_are_found_on_their_line(self):
        for snippet in REFUSED:
            with self.subTest(snippet=snippet):
                found = check.check_source("void f();\n" + snippet)
                self.assertTrue(found, "not refused")
                self.assertEqual(found[0][0], 2)


if __name__ == "__main__":
    unittest.main()
