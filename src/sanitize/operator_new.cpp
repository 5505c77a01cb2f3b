// Linked into the executables and the extension module of a sanitizer build
// only. AddressSanitizer's throwing operator new ends the process when the
// allocator refuses, whatever allocator_may_return_null says, while the engine
// counts on std::bad_alloc there (the module turns it into MemoryError). These
// forward to the runtime's nothrow forms, which do return null, so every block
// keeps its kind and mismatched deletes are still reported.
#include <cstddef>
#include <new>

void* operator new(std::size_t size) {
    if (void* p = ::operator new(size, std::nothrow)) return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
    if (void* p = ::operator new[](size, std::nothrow)) return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = ::operator new(size, align, std::nothrow)) return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, std::align_val_t align) {
    if (void* p = ::operator new[](size, align, std::nothrow)) return p;
    throw std::bad_alloc();
}
