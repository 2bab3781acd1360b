// The map of the value model: text keys in byte order, each with a value.
//
// It keeps std::map's interface (find, operator[], insert, emplace,
// try_emplace, insert_or_assign, erase, lower_bound, iteration in key
// order) but not its node per entry: entries sit side by side in sorted
// runs ("leaves") of at most kLeafMax, found through an index of the
// leaves when there is more than one. A decoded document's maps are mostly
// a few keys each, so a map is usually one leaf: one allocation, entries
// half the size of a tree node, built by appending and freed by a walk
// down an array. Large maps stay cheap to change at any place: an insert
// moves at most a leaf's entries and, when the leaf splits, a leaf pointer
// per leaf.
//
// Unlike std::map, inserting into or erasing from a map moves its other
// entries: references, pointers and iterators into THAT map are invalid
// after it (entries of other maps are untouched). Keys must not be changed
// through an iterator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/value/alloc.h"

namespace zeltra::value {

namespace detail {

// Byte order of keys, as std::string's own comparison, without a library
// call for the short keys documents have.
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    if (n >= 16) {
      const int r = std::memcmp(a.data(), b.data(), n);
      return r != 0 ? r < 0 : a.size() < b.size();
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }
};

}  // namespace detail

template <class V>
class BasicMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<std::string, V>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using key_compare = detail::KeyLess;
  using reference = value_type&;
  using const_reference = const value_type&;

  // Entries per leaf: an insert in the middle of a large map moves at most
  // this many.
  static constexpr std::uint32_t kLeafMax = 64;

 private:
  struct Leaf {
    std::uint32_t size;
    std::uint32_t cap;
    // The entries follow the header in the same allocation.
    value_type* items() const noexcept {
      return static_cast<value_type*>(
          static_cast<void*>(const_cast<char*>(reinterpret_cast<const char*>(this)) + sizeof(Leaf)));
    }
  };
  static_assert(sizeof(Leaf) % alignof(value_type) == 0);

 public:
  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = BasicMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    Iter() = default;
    // iterator converts to const_iterator.
    template <bool C = Const, std::enable_if_t<C, int> = 0>
    Iter(const Iter<false>& o) noexcept : map_(o.map_), cur_(o.cur_), end_(o.end_), leaf_(o.leaf_) {}

    reference operator*() const noexcept { return *cur_; }
    pointer operator->() const noexcept { return cur_; }
    Iter& operator++() noexcept {
      if (++cur_ == end_) map_->EnterLeaf(leaf_ + 1, 0, &cur_, &end_, &leaf_);
      return *this;
    }
    Iter operator++(int) noexcept {
      Iter old = *this;
      ++*this;
      return old;
    }
    Iter& operator--() noexcept {
      map_->StepBack(&cur_, &end_, &leaf_);
      return *this;
    }
    Iter operator--(int) noexcept {
      Iter old = *this;
      --*this;
      return old;
    }
    template <bool C>
    bool operator==(const Iter<C>& o) const noexcept {
      return cur_ == o.cur_;
    }

   private:
    friend class BasicMap;
    friend class Iter<!Const>;
    Iter(const BasicMap* m, std::uint32_t leaf, std::uint32_t pos) noexcept : map_(m) {
      m->EnterLeaf(leaf, pos, &cur_, &end_, &leaf_);
    }
    // At an entry known to be there.
    Iter(const BasicMap* m, std::uint32_t leaf, value_type* cur, value_type* end) noexcept
        : map_(m), cur_(cur), end_(end), leaf_(leaf) {}

    const BasicMap* map_ = nullptr;
    value_type* cur_ = nullptr;  // null at the end
    value_type* end_ = nullptr;  // past the last entry of the current leaf
    std::uint32_t leaf_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  BasicMap() noexcept = default;
  BasicMap(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }
  template <class It>
  BasicMap(It first, It last) {
    insert(first, last);
  }
  BasicMap(const BasicMap& o) { CopyFrom(o); }
  BasicMap(BasicMap&& o) noexcept
      : one_(o.one_), many_(o.many_), nleaves_(o.nleaves_), many_cap_(o.many_cap_), size_(o.size_) {
    o.Forget();
  }
  BasicMap& operator=(const BasicMap& o) {
    if (this != &o) {
      BasicMap copy(o);
      swap(copy);
    }
    return *this;
  }
  BasicMap& operator=(BasicMap&& o) noexcept {
    if (this != &o) {
      BasicMap taken(std::move(o));
      swap(taken);
    }
    return *this;
  }
  BasicMap& operator=(std::initializer_list<value_type> init) {
    BasicMap m(init);
    swap(m);
    return *this;
  }
  ~BasicMap() { FreeAll(); }

  void swap(BasicMap& o) noexcept {
    std::swap(one_, o.one_);
    std::swap(many_, o.many_);
    std::swap(nleaves_, o.nleaves_);
    std::swap(many_cap_, o.many_cap_);
    std::swap(size_, o.size_);
  }
  friend void swap(BasicMap& a, BasicMap& b) noexcept { a.swap(b); }

  iterator begin() noexcept { return iterator(this, 0, 0); }
  const_iterator begin() const noexcept { return const_iterator(this, 0, 0); }
  const_iterator cbegin() const noexcept { return begin(); }
  iterator end() noexcept { return iterator(this, nleaves_, 0); }
  const_iterator end() const noexcept { return const_iterator(this, nleaves_, 0); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  bool empty() const noexcept { return size_ == 0; }
  size_type size() const noexcept { return size_; }
  key_compare key_comp() const noexcept { return {}; }
  void clear() noexcept { FreeAll(); }

  // Room for n entries without growing, for a builder that knows how many
  // come (only an empty map's single leaf is sized; larger maps are leaves
  // of kLeafMax anyway). The only leaf that may be empty is such a one.
  void reserve(size_type n) {
    if (nleaves_ == 0 && n > 0) {
      one_ = NewLeaf(static_cast<std::uint32_t>(std::min<size_type>(n, kLeafMax)));
      nleaves_ = 1;
    }
  }

  // The map of n members, the i-th (i below n) with key `key(i)` (text a
  // std::string_view is made of) and value `value(i)` (a V&), in any
  // order: what inserting them in turn with insert_or_assign makes (a key
  // given more than once keeps its last value), laid out in one go rather
  // than member by member. Every value is moved from, the ones a later
  // member of the same key replaces included.
  template <class KeyAt, class ValueAt>
  static BasicMap FromMembers(size_type n, KeyAt key, ValueAt value) {
    BasicMap m;
    if (n == 0) return m;
    detail::KeyLess less;
    size_type sorted = 1;
    while (sorted < n && less(std::string_view(key(sorted - 1)), std::string_view(key(sorted)))) ++sorted;
    if (sorted == n) {
      // Keys in order (as most writers put them): no sort.
      m.LayOut(n, [&](size_type i) -> decltype(auto) { return key(i); },
               [&](size_type i) -> V& { return value(i); });
      return m;
    }
    std::vector<size_type> order(n);
    for (size_type i = 0; i < n; ++i) order[i] = i;
    // Stable: the members of one key stay in the order given, the last
    // of them last.
    std::stable_sort(order.begin(), order.end(), [&](size_type a, size_type b) {
      return less(std::string_view(key(a)), std::string_view(key(b)));
    });
    size_type kept = 0;
    for (size_type i = 0; i < n; ++i) {
      if (i + 1 < n && !less(std::string_view(key(order[i])), std::string_view(key(order[i + 1])))) {
        V dropped(std::move(value(order[i])));  // replaced by a later member
        continue;
      }
      order[kept++] = order[i];
    }
    m.LayOut(kept, [&](size_type i) -> decltype(auto) { return key(order[i]); },
             [&](size_type i) -> V& { return value(order[i]); });
    return m;
  }

  iterator find(std::string_view key) noexcept {
    std::uint32_t leaf, pos;
    return Locate(key, &leaf, &pos) ? iterator(this, leaf, pos) : end();
  }
  const_iterator find(std::string_view key) const noexcept {
    std::uint32_t leaf, pos;
    return Locate(key, &leaf, &pos) ? const_iterator(this, leaf, pos) : end();
  }
  size_type count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }
  bool contains(std::string_view key) const noexcept {
    std::uint32_t leaf, pos;
    return Locate(key, &leaf, &pos);
  }
  iterator lower_bound(std::string_view key) noexcept {
    std::uint32_t leaf, pos;
    Locate(key, &leaf, &pos);
    return iterator(this, leaf, pos);
  }
  const_iterator lower_bound(std::string_view key) const noexcept {
    std::uint32_t leaf, pos;
    Locate(key, &leaf, &pos);
    return const_iterator(this, leaf, pos);
  }
  iterator upper_bound(std::string_view key) noexcept {
    std::uint32_t leaf, pos;
    const bool found = Locate(key, &leaf, &pos);
    return iterator(this, leaf, pos + (found ? 1 : 0));
  }
  const_iterator upper_bound(std::string_view key) const noexcept {
    std::uint32_t leaf, pos;
    const bool found = Locate(key, &leaf, &pos);
    return const_iterator(this, leaf, pos + (found ? 1 : 0));
  }
  std::pair<iterator, iterator> equal_range(std::string_view key) noexcept { return {lower_bound(key), upper_bound(key)}; }
  std::pair<const_iterator, const_iterator> equal_range(std::string_view key) const noexcept {
    return {lower_bound(key), upper_bound(key)};
  }

  V& at(std::string_view key) {
    std::uint32_t leaf, pos;
    if (!Locate(key, &leaf, &pos)) throw std::out_of_range("map::at");
    return Leaves()[leaf]->items()[pos].second;
  }
  const V& at(std::string_view key) const { return const_cast<BasicMap*>(this)->at(key); }

  V& operator[](std::string_view key) { return try_emplace(key).first->second; }
  V& operator[](std::string&& key) { return try_emplace(std::move(key)).first->second; }
  V& operator[](const char* key) { return try_emplace(std::string_view(key)).first->second; }

  // The entry of `key`, made with a value from `args` when there is none.
  template <class... A>
  std::pair<iterator, bool> try_emplace(std::string_view key, A&&... args) {
    return TryEmplace(key, std::forward<A>(args)...);
  }
  template <class... A>
  std::pair<iterator, bool> try_emplace(std::string&& key, A&&... args) {
    return TryEmplace(std::move(key), std::forward<A>(args)...);
  }
  template <class... A>
  std::pair<iterator, bool> try_emplace(const char* key, A&&... args) {
    return TryEmplace(std::string_view(key), std::forward<A>(args)...);
  }
  template <class... A>
  iterator try_emplace(const_iterator, std::string_view key, A&&... args) {
    return TryEmplace(key, std::forward<A>(args)...).first;
  }
  template <class... A>
  iterator try_emplace(const_iterator, std::string&& key, A&&... args) {
    return TryEmplace(std::move(key), std::forward<A>(args)...).first;
  }

  template <class M>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, M&& v) {
    auto r = TryEmplace(key, std::forward<M>(v));
    if (!r.second) r.first->second = std::forward<M>(v);
    return r;
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(std::string&& key, M&& v) {
    auto r = TryEmplace(std::move(key), std::forward<M>(v));
    if (!r.second) r.first->second = std::forward<M>(v);
    return r;
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const char* key, M&& v) {
    return insert_or_assign(std::string_view(key), std::forward<M>(v));
  }
  template <class M>
  iterator insert_or_assign(const_iterator, std::string_view key, M&& v) {
    return insert_or_assign(key, std::forward<M>(v)).first;
  }

  std::pair<iterator, bool> insert(const value_type& e) { return TryEmplace(std::string_view(e.first), e.second); }
  std::pair<iterator, bool> insert(value_type&& e) { return TryEmplace(std::move(e.first), std::move(e.second)); }
  template <class P, std::enable_if_t<std::is_constructible_v<value_type, P&&>, int> = 0>
  std::pair<iterator, bool> insert(P&& e) {
    return insert(value_type(std::forward<P>(e)));
  }
  iterator insert(const_iterator, const value_type& e) { return insert(e).first; }
  iterator insert(const_iterator, value_type&& e) { return insert(std::move(e)).first; }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  void insert(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }

  template <class... A>
  std::pair<iterator, bool> emplace(A&&... args) {
    value_type e(std::forward<A>(args)...);
    return insert(std::move(e));
  }
  // Where the hint is the right place for the new key (the place
  // lower_bound gave for it), no search is made.
  template <class... A>
  iterator emplace_hint(const_iterator hint, A&&... args) {
    value_type e(std::forward<A>(args)...);
    std::uint32_t leaf, pos;
    if (!HintFits(hint, e.first, &leaf, &pos)) return insert(std::move(e)).first;
    value_type* slot = MakeRoom(&leaf, &pos);
    new (slot) value_type(std::move(e));
    ++size_;
    const Leaf* l = Leaves()[leaf];
    return iterator(this, leaf, slot, l->items() + l->size);
  }

  // Moves in the entries of `src` whose keys this map lacks; the others
  // stay in `src`.
  void merge(BasicMap& src) {
    if (&src == this) return;
    BasicMap left;
    for (value_type& e : src) {
      if (!TryEmplace(std::move(e.first), std::move(e.second)).second)
        left.TryEmplace(std::move(e.first), std::move(e.second));
    }
    src.swap(left);
  }
  void merge(BasicMap&& src) { merge(src); }

  iterator erase(const_iterator it) {
    const std::uint32_t leaf = it.leaf_;
    const auto pos = static_cast<std::uint32_t>(it.cur_ - Leaves()[leaf]->items());
    return EraseAt(leaf, pos);
  }
  iterator erase(iterator it) { return erase(const_iterator(it)); }
  iterator erase(const_iterator first, const_iterator last) {
    // Counted first: each erase moves what follows.
    size_type n = 0;
    for (const_iterator i = first; i != last; ++i) ++n;
    iterator at = iterator(this, first.leaf_, first == end() ? 0 : Offset(first));
    for (; n > 0; --n) at = erase(at);
    return at;
  }
  size_type erase(std::string_view key) {
    std::uint32_t leaf, pos;
    if (!Locate(key, &leaf, &pos)) return 0;
    EraseAt(leaf, pos);
    return 1;
  }

  friend bool operator==(const BasicMap& a, const BasicMap& b) {
    if (a.size_ != b.size_) return false;
    auto j = b.begin();
    for (const auto& e : a) {
      if (e.first != j->first || !(e.second == j->second)) return false;
      ++j;
    }
    return true;
  }

 private:
  Leaf* const* Leaves() const noexcept { return many_ != nullptr ? many_ : &one_; }

  std::uint32_t Offset(const_iterator it) const noexcept {
    return static_cast<std::uint32_t>(it.cur_ - Leaves()[it.leaf_]->items());
  }

  // Points an iterator at entry `pos` of leaf `leaf`, or the first entry
  // after it, or the end.
  void EnterLeaf(std::uint32_t leaf, std::uint32_t pos, value_type** cur, value_type** end,
                 std::uint32_t* at) const noexcept {
    Leaf* const* leaves = Leaves();
    while (leaf < nleaves_ && pos >= leaves[leaf]->size) {
      ++leaf;
      pos = 0;
    }
    *at = leaf;
    if (leaf >= nleaves_) {
      *cur = *end = nullptr;
      return;
    }
    *cur = leaves[leaf]->items() + pos;
    *end = leaves[leaf]->items() + leaves[leaf]->size;
  }

  void StepBack(value_type** cur, value_type** end, std::uint32_t* at) const noexcept {
    Leaf* const* leaves = Leaves();
    if (*cur != nullptr && *cur != leaves[*at]->items()) {
      --*cur;
      return;
    }
    const std::uint32_t leaf = *cur == nullptr ? nleaves_ - 1 : *at - 1;
    *at = leaf;
    *end = leaves[leaf]->items() + leaves[leaf]->size;
    *cur = *end - 1;
  }

  // Where `key` is or would go: its leaf, and its place in the leaf;
  // whether it is there.
  bool Locate(std::string_view key, std::uint32_t* at_leaf, std::uint32_t* at_pos) const noexcept {
    *at_leaf = 0;
    *at_pos = 0;
    if (nleaves_ == 0) return false;
    Leaf* const* leaves = Leaves();
    std::uint32_t leaf = 0;
    if (nleaves_ > 1) {
      // The first leaf whose last key is not below `key`; past all of them,
      // the end of the last leaf.
      std::uint32_t lo = 0, hi = nleaves_;
      while (lo < hi) {
        const std::uint32_t mid = (lo + hi) / 2;
        const Leaf* l = leaves[mid];
        if (detail::KeyLess{}(l->items()[l->size - 1].first, key)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (lo == nleaves_) {
        *at_leaf = nleaves_ - 1;
        *at_pos = leaves[nleaves_ - 1]->size;
        return false;
      }
      leaf = lo;
    }
    const Leaf* l = leaves[leaf];
    const value_type* items = l->items();
    std::uint32_t lo = 0, hi = l->size;
    while (lo < hi) {
      const std::uint32_t mid = (lo + hi) / 2;
      if (detail::KeyLess{}(items[mid].first, key)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    *at_leaf = leaf;
    *at_pos = lo;
    return lo < l->size && !detail::KeyLess{}(key, items[lo].first);
  }

  // Whether a new `key` belongs right before `hint`, and where that is.
  bool HintFits(const_iterator hint, std::string_view key, std::uint32_t* leaf, std::uint32_t* pos) const noexcept {
    if (nleaves_ == 0) return false;
    Leaf* const* leaves = Leaves();
    detail::KeyLess less;
    if (hint.cur_ == nullptr) {
      const Leaf* last = leaves[nleaves_ - 1];
      *leaf = nleaves_ - 1;
      *pos = last->size;
      return last->size == 0 || less(last->items()[last->size - 1].first, key);
    }
    const Leaf* l = leaves[hint.leaf_];
    *leaf = hint.leaf_;
    *pos = static_cast<std::uint32_t>(hint.cur_ - l->items());
    if (!less(key, hint.cur_->first)) return false;
    if (*pos > 0) return less(l->items()[*pos - 1].first, key);
    if (*leaf == 0) return true;
    const Leaf* before = leaves[*leaf - 1];
    return less(before->items()[before->size - 1].first, key);
  }

  template <class K, class... A>
  std::pair<iterator, bool> TryEmplace(K&& key, A&&... args) {
    const std::string_view k(key);
    std::uint32_t leaf = 0, pos = 0;
    value_type* slot;
    Leaf* last = nleaves_ != 0 ? Leaves()[nleaves_ - 1] : nullptr;
    const bool after_all =
        last != nullptr && (last->size == 0 || detail::KeyLess{}(last->items()[last->size - 1].first, k));
    if (after_all && last->size < last->cap) {
      // Maps built in order append without a search.
      leaf = nleaves_ - 1;
      pos = last->size;
      slot = last->items() + pos;
      // (Counted only once made: a throw leaves the map as it was.)
      new (slot) value_type(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::forward<A>(args)...));
      ++last->size;
      ++size_;
      return {iterator(this, leaf, slot, slot + 1), true};
    }
    if (after_all) {
      leaf = nleaves_ - 1;
      pos = last->size;
    } else if (Locate(k, &leaf, &pos)) {
      return {iterator(this, leaf, pos), false};
    }
    // Made before room is made: the arguments may be entries of this very
    // map, which making room moves.
    value_type made(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                    std::forward_as_tuple(std::forward<A>(args)...));
    slot = MakeRoom(&leaf, &pos);
    new (slot) value_type(std::move(made));
    ++size_;
    const Leaf* l = Leaves()[leaf];
    return {iterator(this, leaf, slot, l->items() + l->size), true};
  }

  static Leaf* NewLeaf(std::uint32_t cap) {
    void* mem = detail::AllocateNode(sizeof(Leaf) + std::size_t(cap) * sizeof(value_type));
    return new (mem) Leaf{0, cap};
  }

  static void FreeLeaf(Leaf* l) noexcept {
    value_type* items = l->items();
    for (std::uint32_t i = 0; i < l->size; ++i) items[i].~value_type();
    detail::FreeNode(l);
  }

  // Moves entries [from, from+n) of `src` to uninitialised `dst`.
  static void Relocate(value_type* src, std::uint32_t n, value_type* dst) noexcept {
    for (std::uint32_t i = 0; i < n; ++i) {
      new (dst + i) value_type(std::move(src[i]));
      src[i].~value_type();
    }
  }

  // Opens an uninitialised slot for a new entry at entry *pos of leaf
  // *leaf (growing or splitting the leaf); says where it ended up.
  value_type* MakeRoom(std::uint32_t* leaf, std::uint32_t* pos) {
    struct {
      std::uint32_t leaf, pos;
    } p{*leaf, *pos};
    if (nleaves_ == 0) {
      one_ = NewLeaf(4);
      nleaves_ = 1;
      p = {0, 0};
    }
    Leaf* l = Leaves()[p.leaf];
    if (l->size == l->cap) {
      if (l->cap < kLeafMax) {
        Leaf* grown = NewLeaf(std::clamp<std::uint32_t>(l->cap * 2, 4, kLeafMax));
        Relocate(l->items(), l->size, grown->items());
        grown->size = l->size;
        l->size = 0;
        FreeLeaf(l);
        SetLeaf(p.leaf, grown);
        l = grown;
      } else if (p.pos == l->size && p.leaf == nleaves_ - 1) {
        // Appending past a full last leaf starts a new one (keys coming
        // in order fill leaves to the brim).
        l = NewLeaf(kLeafMax);
        InsertLeaf(nleaves_, l);
        p = {nleaves_ - 1, 0};
      } else if (p.pos == 0 && p.leaf == 0) {
        l = NewLeaf(kLeafMax);
        InsertLeaf(0, l);
        p = {0, 0};
      } else {
        const std::uint32_t half = l->size / 2;
        Leaf* upper = NewLeaf(kLeafMax);
        InsertLeaf(p.leaf + 1, upper);
        Relocate(l->items() + half, l->size - half, upper->items());
        upper->size = l->size - half;
        l->size = half;
        if (p.pos > half) {
          p = {p.leaf + 1, p.pos - half};
          l = upper;
        }
      }
    }
    value_type* items = l->items();
    for (std::uint32_t i = l->size; i > p.pos; --i) {
      new (items + i) value_type(std::move(items[i - 1]));
      items[i - 1].~value_type();
    }
    ++l->size;
    *leaf = p.leaf;
    *pos = p.pos;
    return items + p.pos;
  }

  iterator EraseAt(std::uint32_t leaf, std::uint32_t pos) {
    Leaf* l = Leaves()[leaf];
    value_type* items = l->items();
    items[pos].~value_type();
    for (std::uint32_t i = pos; i + 1 < l->size; ++i) {
      new (items + i) value_type(std::move(items[i + 1]));
      items[i + 1].~value_type();
    }
    --l->size;
    --size_;
    if (l->size == 0) RemoveLeaf(leaf);
    return iterator(this, leaf, pos);
  }

  void SetLeaf(std::uint32_t i, Leaf* l) noexcept {
    if (many_ != nullptr) {
      many_[i] = l;
    } else {
      one_ = l;
    }
  }

  void InsertLeaf(std::uint32_t at, Leaf* l) {
    if (many_ == nullptr || nleaves_ == many_cap_) {
      const std::uint32_t cap = std::max<std::uint32_t>(8, nleaves_ * 2);
      Leaf** grown = nullptr;
      try {
        grown = static_cast<Leaf**>(detail::AllocateNode(std::size_t(cap) * sizeof(Leaf*)));
      } catch (...) {
        FreeLeaf(l);
        throw;
      }
      Leaf* const* old = Leaves();
      std::copy(old, old + nleaves_, grown);
      if (many_ != nullptr) detail::FreeNode(many_);
      many_ = grown;
      many_cap_ = cap;
    }
    std::copy_backward(many_ + at, many_ + nleaves_, many_ + nleaves_ + 1);
    many_[at] = l;
    ++nleaves_;
  }

  void RemoveLeaf(std::uint32_t at) noexcept {
    FreeLeaf(Leaves()[at]);
    if (many_ == nullptr) {
      one_ = nullptr;
      nleaves_ = 0;
      return;
    }
    std::copy(many_ + at + 1, many_ + nleaves_, many_ + at);
    --nleaves_;
    if (nleaves_ == 1) {
      one_ = many_[0];
      detail::FreeNode(many_);
      many_ = nullptr;
      many_cap_ = 0;
    }
  }

  // Fills this empty map with n members of distinct keys given in order:
  // full leaves of kLeafMax, as appending in order makes, the last one no
  // larger than it needs. On a throw the map holds what was placed.
  template <class KeyAt, class ValueAt>
  void LayOut(size_type n, KeyAt key, ValueAt value) {
    const auto nleaves = static_cast<std::uint32_t>((n + kLeafMax - 1) / kLeafMax);
    if (nleaves > 1) {
      const std::uint32_t cap = std::max<std::uint32_t>(8, nleaves);
      many_ = static_cast<Leaf**>(detail::AllocateNode(std::size_t(cap) * sizeof(Leaf*)));
      many_cap_ = cap;
    }
    size_type at = 0;
    for (std::uint32_t li = 0; li < nleaves; ++li) {
      const auto cap = static_cast<std::uint32_t>(std::min<size_type>(n - at, kLeafMax));
      Leaf* l = NewLeaf(cap);
      if (many_ != nullptr) {
        many_[li] = l;
      } else {
        one_ = l;
      }
      ++nleaves_;
      value_type* items = l->items();
      for (std::uint32_t j = 0; j < cap; ++j, ++at) {
        new (items + j) value_type(std::piecewise_construct, std::forward_as_tuple(std::string_view(key(at))),
                                   std::forward_as_tuple(std::move(value(at))));
        ++l->size;
        ++size_;
      }
    }
  }

  void CopyFrom(const BasicMap& o) {
    if (o.nleaves_ == 0) return;
    Leaf* const* src = o.Leaves();
    for (std::uint32_t i = 0; i < o.nleaves_; ++i) {
      Leaf* from = src[i];
      if (from->size == 0) continue;  // a reserved leaf not yet used
      Leaf* to = NewLeaf(from->size);
      if (nleaves_ == 0) {
        one_ = to;
        nleaves_ = 1;
      } else {
        InsertLeaf(nleaves_, to);
      }
      value_type* a = from->items();
      value_type* b = to->items();
      for (std::uint32_t j = 0; j < from->size; ++j) {
        new (b + j) value_type(a[j]);  // on a throw, the destructor frees what was copied
        ++to->size;
        ++size_;
      }
    }
  }

  void FreeAll() noexcept {
    if (nleaves_ != 0) {
      Leaf* const* leaves = Leaves();
      for (std::uint32_t i = 0; i < nleaves_; ++i) FreeLeaf(leaves[i]);
    }
    // (An index may be there without leaves yet: a LayOut cut short.)
    if (many_ != nullptr) detail::FreeNode(many_);
    Forget();
  }

  void Forget() noexcept {
    one_ = nullptr;
    many_ = nullptr;
    nleaves_ = 0;
    many_cap_ = 0;
    size_ = 0;
  }

  Leaf* one_ = nullptr;   // the leaf, while there is at most one
  Leaf** many_ = nullptr;  // the leaves in key order, when more than one
  std::uint32_t nleaves_ = 0;
  std::uint32_t many_cap_ = 0;
  size_type size_ = 0;
};

}  // namespace zeltra::value
