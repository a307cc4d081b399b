// The typed list: push_back, for_each on the elements in place, and with_lock to make several
// calls one step for every other thread.
#include <cstdio>

#include "qv_list.hpp"

struct Account {
    int id;
    long balance;
};

int main() {
    qv::ArrayList<Account> accounts(8);
    accounts.push_back({1, 100});
    accounts.push_back({2, 50});
    accounts.for_each([](Account &a) { a.balance += 10; }); // in place, under the list's lock
    // A transfer: no other thread sees one account changed and not the other.
    accounts.with_lock([](qv::ArrayList<Account> &list) {
        Account from = *list.get(0);
        Account to = *list.get(1);
        from.balance -= 30;
        to.balance += 30;
        list.set(0, from);
        list.set(1, to);
    });
    for (const Account &a : accounts.to_vector()) {
        std::printf("account %d: %ld\n", a.id, a.balance);
    }
    return 0;
}
