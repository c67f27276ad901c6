// The admission gate: at most COUNT runs under one name at a time, a refused
// run says so and starts nothing, every admitted run gives its slot back.
#include <stdlib.h>

#include <algorithm>
#include <set>

#include "harness.h"

namespace e2e {
namespace {

class GateTest : public E2eTest {
 protected:
  void interrupt_held_run(bool ctrl_break);
};

TEST_F(GateTest, CountOneAdmitsOneRunAtATime) {
  // 4294967297 reads as 1 in 32 bits, and the refusal shows it so.
  for (const char* count : {"1", "4294967297"}) {
    SCOPED_TRACE(count);
    std::string name = unique_name("quindo-e2e-one");
    size_t before = read_records().size();
    auto first = hold(name, count);
    ASSERT_TRUE(first);

    Outcome second = run(name + " " + count + " child", base_env());
    ASSERT_TRUE(second.ended);
    EXPECT_EQ(second.status, 0u);
    EXPECT_EQ(second.err, gate_full_text(name, "1"));
    EXPECT_EQ(second.out, "");
    // A child the refused run started would have ended and left a record.
    EXPECT_EQ(read_records().size(), before);

    first->release.set();
    Outcome o = first->gate->wait();
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.err, "");

    Outcome third = run(name + " " + count + " child", base_env());
    ASSERT_TRUE(third.ended);
    EXPECT_EQ(third.status, 0u);
    EXPECT_EQ(third.err, "");
    EXPECT_EQ(read_records().size(), before + 2);
  }
}

TEST_F(GateTest, CountTwoRefusesTheThirdAndAdmitsOnceOneEnds) {
  std::string name = unique_name("quindo-e2e-two");
  auto a = hold(name, "2");
  ASSERT_TRUE(a);
  auto b = hold(name, "2");
  ASSERT_TRUE(b);

  Outcome c = run(name + " 2 child", base_env());
  ASSERT_TRUE(c.ended);
  EXPECT_EQ(c.status, 0u);
  EXPECT_EQ(c.err, gate_full_text(name, "2"));
  EXPECT_TRUE(read_records().empty());

  a->release.set();
  ASSERT_TRUE(a->gate->wait().ended);
  auto d = hold(name, "2");
  ASSERT_TRUE(d);
  EXPECT_TRUE(b->gate->running());
}

TEST_F(GateTest, FirstRunUnderANameSetsTheMaximum) {
  std::string name = unique_name("quindo-e2e-max");
  auto a = hold(name, "2");
  ASSERT_TRUE(a);
  // A larger count does not raise the maximum of the existing object...
  auto b = hold(name, "9");
  ASSERT_TRUE(b);
  // ...and each refusal shows the count of its own command line.
  for (const char* count : {"9", "1"}) {
    SCOPED_TRACE(count);
    Outcome o = run(name + " " + count + " child", base_env());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.err, gate_full_text(name, count));
  }
  EXPECT_TRUE(read_records().empty());
}

TEST_F(GateTest, SemaphoreItMakesHasTheCountAsItsMaximum) {
  std::string name = unique_name("quindo-e2e-ceiling");
  auto a = hold(name, "2");
  ASSERT_TRUE(a);
  HANDLE sem = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE | SYNCHRONIZE, FALSE,
                              name.c_str());
  ASSERT_NE(sem, nullptr);
  // One of the two units is out with the held run: two more would pass the
  // maximum, one more reaches it.
  EXPECT_FALSE(ReleaseSemaphore(sem, 2, NULL));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_TOO_MANY_POSTS);
  LONG before = -1;
  EXPECT_TRUE(ReleaseSemaphore(sem, 1, &before));
  EXPECT_EQ(before, 1);
  EXPECT_EQ(WaitForSingleObject(sem, 0), (DWORD)WAIT_OBJECT_0);  // taken back
  CloseHandle(sem);
}

TEST_F(GateTest, FullGateRefusesWithoutWaitingForAUnit) {
  std::string name = unique_name("quindo-e2e-nowait");
  HANDLE sem = CreateSemaphoreA(NULL, 0, 1, name.c_str());  // full, kept alive
  ASSERT_NE(sem, nullptr);
  auto gate = start(name + " 1 child", base_env());
  // Every 10 ms a unit is given and waited for again in one call: a take
  // that waits gets it first, a take that does not wait never sees it.
  const ULONGLONG deadline = GetTickCount64() + kTimeoutMs;
  while (gate->running() && GetTickCount64() < deadline) {
    Sleep(10);
    SignalObjectAndWait(sem, sem, 0, FALSE);
  }
  Outcome o = gate->wait();
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.status, 0u);
  EXPECT_EQ(o.err, gate_full_text(name, "1"));
  EXPECT_TRUE(read_records().empty()) << "the gate waited for a unit";
  CloseHandle(sem);
}

TEST_F(GateTest, DifferentNamesDoNotLimitEachOther) {
  std::string name = unique_name("quindo-e2e-names");
  auto a = hold(name + "-a", "1");
  ASSERT_TRUE(a);
  Outcome b = run(name + "-b 1 child", base_env());
  ASSERT_TRUE(b.ended);
  EXPECT_EQ(b.status, 0u);
  EXPECT_EQ(b.err, "");
  EXPECT_EQ(read_records().size(), 1u);
  EXPECT_TRUE(a->gate->running());
}

TEST_F(GateTest, ChildHoldsNoHandleToTheSemaphore) {
  std::string name = unique_name("quindo-e2e-inherit");
  auto a = hold(name, "1");
  ASSERT_TRUE(a);
  HANDLE sem = OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(sem, nullptr);
  CloseHandle(sem);
  // A gate killed outright takes its handle with it; the object lives on only
  // if its still running child was handed one.
  EXPECT_FALSE(a->gate->wait(0).ended);
  sem = OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str());
  EXPECT_EQ(sem, nullptr) << "the child keeps the semaphore alive";
  if (sem) CloseHandle(sem);
}

TEST_F(GateTest, ChildsOwnStatusLeavesTheGateQuietAndGivesTheSlotBack) {
  std::string name = unique_name("quindo-e2e-status");
  HANDLE sem = CreateSemaphoreA(NULL, 2, 2, name.c_str());  // kept alive
  ASSERT_NE(sem, nullptr);
  const char* const kCodes[] = {"0", "3", "7", "-1"};
  for (const char* code : kCodes) {
    SCOPED_TRACE(code);
    Env env = base_env();
    env.set("QUINDO_E2E_EXIT", code);
    size_t before = read_records().size();
    Outcome o = run(name + " 2 child", env);
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(read_records().size(), before + 1);
    EXPECT_EQ(free_units(sem), 2);
  }
  CloseHandle(sem);
}

TEST_F(GateTest, SemaphoreTheSystemRefusesStopsTheRun) {
  std::string taken = unique_name("quindo-e2e-mutex");
  HANDLE mutex = CreateMutexA(NULL, FALSE, taken.c_str());
  ASSERT_NE(mutex, nullptr);
  const std::string kNames[] = {
      taken,                                     // another kind of object
      unique_name("Nope\\quindo-e2e"),           // no such namespace
      "\\" + unique_name("quindo-e2e"),          // not a valid object path
      std::string(300, 'q'),                     // longer than a name may be
  };
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    // The same call quindo makes, to learn the code this system gives. A
    // system that takes one of the odd names has nothing to show with it;
    // the mutex's name is refused everywhere.
    SetLastError(0);
    HANDLE probe = CreateSemaphoreA(NULL, 1, 1, name.c_str());
    DWORD code = GetLastError();
    if (probe && name != taken) {
      CloseHandle(probe);
      continue;
    }
    ASSERT_EQ(probe, nullptr);
    Outcome o = run(name + " 1 child", base_env());
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.err, system_error_text(quindo_path(), code));
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(read_records().empty());
  CloseHandle(mutex);
}

TEST_F(GateTest, StandardErrorThatCannotBeWrittenLeavesTheStatusAlone) {
  HANDLE read_only = CreateFileA((root + "\\read-only.txt").c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  ASSERT_NE(read_only, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetHandleInformation(read_only, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  const HANDLE kStreams[] = {
      read_only,                       // open, but not for writing
      (HANDLE)(ULONG_PTR)0x7FFFFFF0,   // no handle at all
      NULL,                            // none given
  };
  std::string name = unique_name("quindo-e2e-noerr");
  auto held = hold(name, "1");
  ASSERT_TRUE(held);
  const struct {
    std::string args;
    DWORD status;
  } kCases[] = {
      {name + " 1 child", 0},                          // the gate-full line
      {unique_name("quindo-e2e-noerr") + " 0 child", 1},  // a bad count
      {"x", 1},                                        // the usage
      {unique_name("quindo-e2e-noerr") + " 1 nothere", 1},  // not found
  };
  for (HANDLE stream : kStreams) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.args + ", standard error " + std::to_string((ULONG_PTR)stream));
      Process p(quindo_path(), "quindo " + c.args, base_env(), work,
                root + "\\noerr", 0, &stream);
      ASSERT_TRUE(p.started()) << p.start_error();
      Outcome o = p.wait();
      ASSERT_TRUE(o.ended);
      EXPECT_EQ(o.status, c.status);
    }
  }
  EXPECT_TRUE(read_records().empty()) << "a refused or failed run started a child";
  CloseHandle(read_only);
}

// The child's last word: which gate ran it.
int gate_of(const Record& r) {
  size_t blank = r.command_line.find_last_of(' ');
  return atoi(r.command_line.c_str() + (blank == std::string::npos ? 0 : blank + 1));
}

// Most children running at one time; an end and a start at the same
// reading do not overlap.
int most_at_once(const std::vector<Record>& recs) {
  std::vector<std::pair<long long, int>> edges;
  for (const Record& r : recs) {
    edges.emplace_back(r.start, +1);
    edges.emplace_back(r.end, -1);
  }
  std::sort(edges.begin(), edges.end());
  int now = 0, most = 0;
  for (const auto& e : edges) most = std::max(most, now += e.second);
  return most;
}

TEST_F(GateTest, ManyGatesAtOnceNeverRunMoreThanTheCount) {
  const int kGates = 32;
  std::string name = unique_name("quindo-e2e-crowd");
  HANDLE sem = CreateSemaphoreA(NULL, 3, 3, name.c_str());  // kept alive
  ASSERT_NE(sem, nullptr);
  Env env = base_env();
  env.set("QUINDO_E2E_SLEEP", "200");

  // All made first, then let go in bursts of eight that really meet; the
  // later bursts also meet slots that earlier runs are giving back.
  std::vector<std::unique_ptr<Process>> gates;
  for (int i = 0; i < kGates; ++i) {
    gates.push_back(start(name + " 3 child " + std::to_string(i), env,
                          CREATE_SUSPENDED));
    ASSERT_TRUE(gates.back()->started());
  }
  for (int i = 0; i < kGates; ++i) {
    if (i > 0 && i % 8 == 0) Sleep(100);
    gates[i]->resume();
  }

  const ULONGLONG deadline = GetTickCount64() + 4 * kTimeoutMs;
  std::set<int> admitted;
  for (int i = 0; i < kGates; ++i) {
    SCOPED_TRACE("gate " + std::to_string(i));
    ULONGLONG now = GetTickCount64();
    Outcome o = gates[i]->wait(now < deadline ? (DWORD)(deadline - now) : 0);
    ASSERT_TRUE(o.ended) << "hung";
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.out, "");
    if (o.err.empty()) {
      admitted.insert(i);
    } else {
      EXPECT_EQ(o.err, gate_full_text(name, "3"));
    }
  }

  std::vector<Record> recs = read_records();
  std::multiset<int> ran;
  for (const Record& r : recs) ran.insert(gate_of(r));
  EXPECT_EQ(ran, std::multiset<int>(admitted.begin(), admitted.end()))
      << "each admitted gate runs its child once, a refused one none";
  EXPECT_FALSE(admitted.empty());
  EXPECT_LT(admitted.size(), (size_t)kGates) << "no run was refused";
  EXPECT_LE(most_at_once(recs), 3);

  // Every slot came back: three runs can be held at once again.
  std::vector<std::unique_ptr<HeldRun>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(hold(name, "3"));
    ASSERT_TRUE(held.back());
  }
  EXPECT_EQ(free_units(sem), 0);
  held.clear();
  EXPECT_EQ(free_units(sem), 3);
  CloseHandle(sem);
}

// Raises Ctrl+C, or Ctrl+Break, in a console of quindo's own while its child
// runs: the child sees it, and the gate lives on to give its slot back.
void GateTest::interrupt_held_run(bool ctrl_break) {
  std::string name = unique_name("quindo-e2e-ctrl");
  HANDLE sem = CreateSemaphoreA(NULL, 1, 1, name.c_str());  // kept alive
  ASSERT_NE(sem, nullptr);
  Event started, release;
  Env env = base_env();
  env.set("QUINDO_E2E_STARTED", started.name());
  env.set("QUINDO_E2E_RELEASE", release.name());
  env.set("QUINDO_E2E_APP", quindo_path());
  env.set("QUINDO_E2E_LINE", "quindo " + name + " 1 child");
  if (ctrl_break) env.set("QUINDO_E2E_BREAK", "1");
  // A console of its own, without a window: the event stays in there.
  Process relay(relay_path(), "e2e_ctrl_relay", env, work, root + "\\relay",
                CREATE_NO_WINDOW);
  ASSERT_TRUE(relay.started()) << relay.start_error();
  Outcome o = relay.wait();
  release.set();
  ASSERT_TRUE(o.ended);
  // A gate that the event ended would give 0xC000013A, and its slot stay lost.
  EXPECT_EQ(o.status, 0u) << std::hex << "0x" << o.status;
  EXPECT_EQ(o.err, "");
  std::vector<Record> recs = read_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].interrupted) << "the child never saw the event";
  EXPECT_EQ(free_units(sem), 1);
  CloseHandle(sem);
}

TEST_F(GateTest, CtrlCReachesTheChildAndTheGateGivesItsSlotBack) {
  interrupt_held_run(false);
}

TEST_F(GateTest, CtrlBreakReachesTheChildAndTheGateGivesItsSlotBack) {
  if (under_wine())
    GTEST_SKIP() << "Wine cannot raise Ctrl+Break (GenerateConsoleCtrlEvent fails)";
  interrupt_held_run(true);
}

}  // namespace
}  // namespace e2e
