// Warehouse catalogue cache: the tables of the warehouse schema and their columns, as
// read once at start-up and extended by the exporter. Guarded by the driver's cache lock;
// the lists themselves have no lock.
//
// Both lists keep the order of the catalogue lists: iteration yields the first element
// inserted, then the others from the newest to the oldest. Look-ups compare names
// exactly (case-sensitive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/zpamem.h"

class QVWhColumn : public QVMemoryObject {
 public:
  QVWhColumn() = default;
  QVWhColumn(const char* name, const char* typeName, int32_t sqlType, int32_t length);
  virtual ~QVWhColumn() = default;

  // Copy the name or type name into `out` (cut to size - 1 and terminated); return 0.
  int getWhColumnName(char* out, size_t size) const;
  int getWhColumnType(char* out, size_t size) const;

  const std::string& getName() const { return name_; }
  const std::string& getTypeName() const { return typeName_; }
  int32_t getLength() const { return length_; }
  int32_t getSqlType() const { return sqlType_; }
  void setName(const char* n) { name_ = n ? n : ""; }
  void setTypeName(const char* t) { typeName_ = t ? t : ""; }
  void setLength(int32_t l) { length_ = l; }
  void setSqlType(int32_t t) { sqlType_ = t; }
  void PrintSelf() const;

 private:
  std::string name_;
  int32_t length_ = 0;
  int32_t sqlType_ = 0;
  std::string typeName_;
};

// Singly linked list whose object is its own head node; owns its elements.
template <typename T>
class QVWhList {
 public:
  QVWhList() = default;
  QVWhList(const QVWhList&) = delete;
  QVWhList& operator=(const QVWhList&) = delete;

  // Takes ownership. Returns false (the element is deleted) when no memory is left.
  bool insert(T* element) {
    if (!element) return false;
    if (!data_) {
      data_.reset(element);
      return true;
    }
    auto* node = new (std::nothrow) Node;
    if (!node) {
      delete element;
      return false;
    }
    node->data.reset(element);
    node->next = std::move(next_);
    next_.reset(node);
    return true;
  }
  // Deletes `element` and unlinks it; the others keep their order. False when the list
  // does not hold it.
  bool remove(const T* element) {
    if (!element || !data_) return false;
    if (data_.get() == element) {
      if (!next_) {
        data_.reset();
        return true;
      }
      data_ = std::move(next_->data);
      next_ = std::move(next_->next);
      return true;
    }
    for (std::unique_ptr<Node>* link = &next_; *link; link = &(*link)->next) {
      if ((*link)->data.get() != element) continue;
      std::unique_ptr<Node> gone = std::move(*link);
      *link = std::move(gone->next);
      return true;
    }
    return false;
  }
  bool empty() const { return !data_; }
  size_t size() const {
    size_t n = 0;
    forEach([&n](const T&) { ++n; });
    return n;
  }
  template <typename F>
  void forEach(F&& f) const {
    if (!data_) return;
    f(*data_);
    for (const Node* n = next_.get(); n; n = n->next.get()) f(*n->data);
  }
  template <typename F>
  T* find(F&& match) const {
    if (!data_) return nullptr;
    if (match(*data_)) return data_.get();
    for (const Node* n = next_.get(); n; n = n->next.get())
      if (match(*n->data)) return n->data.get();
    return nullptr;
  }

 private:
  struct Node {
    std::unique_ptr<T> data;
    std::unique_ptr<Node> next;
    ~Node() {  // unlink iteratively: long lists must not recurse in destruction
      while (next) next = std::move(next->next);
    }
  };
  std::unique_ptr<T> data_;
  std::unique_ptr<Node> next_;

 public:
  ~QVWhList() {
    while (next_) next_ = std::move(next_->next);
  }
};

class QVWhColumn_List : public QVMemoryObject, public QVWhList<QVWhColumn> {
 public:
  ~QVWhColumn_List();
  QVWhColumn* queryColumn(const char* name) const;
  void print() const;
};

class QVWhTable : public QVMemoryObject {
 public:
  QVWhTable() = default;
  QVWhTable(const char* schema, const char* name);
  virtual ~QVWhTable();

  int getWhTableName(char* out, size_t size) const;
  int getWhTableSchema(char* out, size_t size) const;
  const std::string& getName() const { return name_; }
  const std::string& getSchema() const { return schema_; }
  QVWhColumn_List* getWhColumnList() const { return columns_.get(); }
  // Takes ownership of the list (replacing and deleting an earlier one).
  void setWhColumnList(QVWhColumn_List* list) { columns_.reset(list); }
  void PrintSelf() const;

 private:
  std::unique_ptr<QVWhColumn_List> columns_;
  std::string name_;
  std::string schema_;
};

class QVWhTable_List : public QVMemoryObject, public QVWhList<QVWhTable> {
 public:
  ~QVWhTable_List();
  QVWhTable* queryTable(const char* name) const;
  void print() const;
};
