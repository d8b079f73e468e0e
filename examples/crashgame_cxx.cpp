// crashgame_cxx.cpp - the example game's C++ ways to die: a pure virtual
// call and an exception nobody catches.
#include <stdexcept>

// Named, not anonymous: a type that other files may derive from keeps the
// compiler from knowing every target of a virtual call and dropping it.
namespace crashgame {

struct Base {
    Base();
    virtual ~Base() {}
    virtual void run() = 0;
};

// Called from the constructor, while the object is still a Base: the
// call lands on the pure function. Kept out of every optimisation across
// functions, which would see the call's target and drop it.
#if defined(__clang__)
#define CRASHGAME_OPAQUE __attribute__((noinline, optnone))
#else
#define CRASHGAME_OPAQUE __attribute__((noipa))
#endif
// The store after the call keeps it a call, not a jump that would leave
// no trace of run_it on the stack.
volatile int returned;
CRASHGAME_OPAQUE void run_it(Base *volatile *b)
{
    (*b)->run();
    returned = 1;
}

Base::Base()
{
    Base *volatile self = this;
    run_it(&self);
}

struct Derived : Base {
    void run() override {}
};

} // namespace crashgame

extern "C" __attribute__((noinline)) void crashgame_purecall(void)
{
    crashgame::Derived d;
    d.run();
}

extern "C" __attribute__((noinline)) void crashgame_throw(void)
{
    throw std::runtime_error("crashgame: nobody catches this");
}
