-- wrk script of the close scenario's check: counts the answers that end their connection
-- (a "Connection: close" field). wrk opens a new connection after each of them and goes on with
-- the same one after any other, so "closing answers" / "answers" is the share of requests that
-- had a connection of their own.

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  answers = 0
  closing = 0
end

function response(status, headers, body)
  answers = answers + 1
  for name, value in pairs(headers) do
    if name:lower() == "connection" and value:lower():find("close", 1, true) then
      closing = closing + 1
      break
    end
  end
end

function done(summary, latency, requests)
  local a, c = 0, 0
  for _, thread in ipairs(threads) do
    a = a + thread:get("answers")
    c = c + thread:get("closing")
  end
  io.write(string.format("closing answers: %d of %d\n", c, a))
end
