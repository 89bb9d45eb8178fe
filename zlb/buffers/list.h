// Intrusive doubly linked lists of the buffer pool: the free buffers, the
// queued buffers, and the handles and queues bound to a pool. Every
// operation runs inside the process-wide interrupt section.
#pragma once

#include "zlb/os/interrupts.h"

namespace zlb::list {

struct node {
  node* next = nullptr;
  node* previous = nullptr;
};

// T derives from node. The list does not own its nodes.
template <class T>
class list {
 public:
  list() = default;
  list(list const&) = delete;
  list& operator=(list const&) = delete;

  void push_front(T& item) {
    zlb::os::interrupts_guard g;
    node& n = item;
    n.previous = nullptr;
    n.next = head_;
    if (head_) head_->previous = &n;
    else tail_ = &n;
    head_ = &n;
    ++count_;
    ++pushes_;
  }

  void push_back(T& item) {
    zlb::os::interrupts_guard g;
    node& n = item;
    n.next = nullptr;
    n.previous = tail_;
    if (tail_) tail_->next = &n;
    else head_ = &n;
    tail_ = &n;
    ++count_;
    ++pushes_;
  }

  // The first or last node, taken off the list; null when it is empty.
  T* pop_front() {
    zlb::os::interrupts_guard g;
    node* n = head_;
    if (n) unlink(*n);
    return static_cast<T*>(n);
  }

  T* pop_back() {
    zlb::os::interrupts_guard g;
    node* n = tail_;
    if (n) unlink(*n);
    return static_cast<T*>(n);
  }

  // Takes a node of this list off it; null does nothing. The pointer form
  // forgets the node.
  void remove(T& item) {
    zlb::os::interrupts_guard g;
    unlink(item);
  }
  void remove(T*& item) {
    if (!item) return;
    remove(*item);
    item = nullptr;
  }

  // Walking (the caller holds the interrupt section for the whole walk).
  T* front() const { return static_cast<T*>(head_); }
  T* back() const { return static_cast<T*>(tail_); }
  static T* after(T& item) { return static_cast<T*>(static_cast<node&>(item).next); }

  int count() const {
    zlb::os::interrupts_guard g;
    return count_;
  }
  bool empty() const { return count() == 0; }
  unsigned long pushes() const {
    zlb::os::interrupts_guard g;
    return pushes_;
  }
  unsigned long pops() const {
    zlb::os::interrupts_guard g;
    return pops_;
  }

 private:
  void unlink(node& n) {
    if (n.previous) n.previous->next = n.next;
    else head_ = n.next;
    if (n.next) n.next->previous = n.previous;
    else tail_ = n.previous;
    n.next = n.previous = nullptr;
    --count_;
    ++pops_;
  }

  int count_ = 0;
  node* head_ = nullptr;
  node* tail_ = nullptr;
  unsigned long pushes_ = 0;
  unsigned long pops_ = 0;
};

}  // namespace zlb::list
