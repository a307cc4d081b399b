// A C++ user of the installed package: a typed list, tracked blocks without macros, and a leak
// check around a piece of work.
#include <cstdio>

#include <qv/qv_list.hpp>
#include <qv/qv_memory.hpp>

struct Sample {
    int id;
    double value;
};

int main() {
    qv::LeakScope scope;
    {
        qv::ArrayList<Sample> samples(4);
        samples.add(0, Sample{2, 0.5});
        samples.add(0, Sample{1, 1.5});
        samples.sort([](const Sample &a, const Sample &b) { return a.id < b.id; });
        for (int i = 0; i < samples.size(); ++i) {
            std::printf("sample %d: %.1f\n", samples.get(i)->id, samples.get(i)->value);
        }
    }
    void *buffer = qv::malloc(32);
    qv::free(buffer);
    std::printf("leaked blocks: %zu\n", scope.count());
    return scope.count() == 0 ? 0 : 1;
}
