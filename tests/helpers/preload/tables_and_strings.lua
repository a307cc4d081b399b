-- Builds and drops tables and strings: the allocation-heavy workload run under the preload by the
-- tests (with a small count) and by the overhead measurement (with a large one).
local rounds = tonumber(arg[1]) or 20
local checksum = 0
for round = 1, rounds do
  local records = {}
  for i = 1, 20000 do
    local name = string.format("record-%d-%d", round, i)
    records[i] = { id = i, name = name, tags = { name:upper(), name:sub(1, 6) } }
  end
  local joined = {}
  for i = 1, #records, 50 do
    joined[#joined + 1] = records[i].name .. ":" .. records[i].tags[1]
  end
  checksum = (checksum + #table.concat(joined, ",")) % 1000000007
  records = nil
  collectgarbage()
end
print(string.format("rounds %d checksum %d", rounds, checksum))
