// crashgame_cxx.cpp - the example game's C++ ways to die: a pure virtual
// call and an exception nobody catches.
#include <stdexcept>

namespace {

struct Base {
    Base();
    virtual ~Base() {}
    virtual void run() = 0;
};

// Called from the constructor, while the object is still a Base: the
// call lands on the pure function.
__attribute__((noinline)) void run_it(Base *volatile *b) { (*b)->run(); }

Base::Base()
{
    Base *volatile self = this;
    run_it(&self);
}

struct Derived : Base {
    void run() override {}
};

} // namespace

extern "C" __attribute__((noinline)) void crashgame_purecall(void)
{
    Derived d;
    d.run();
}

extern "C" __attribute__((noinline)) void crashgame_throw(void)
{
    throw std::runtime_error("crashgame: nobody catches this");
}
