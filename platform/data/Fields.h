// TField and its typed descendants: one per field of an open table, made by
// the dataset when it opens (in table order) and destroyed when it closes.
//
// A field reads and writes the dataset's active record: the current record
// in browse mode, the edit buffer in edit and insert mode. Text values are
// UTF-8, converted with the table's code page; a character the code page
// cannot hold is an error and nothing is stored. The dataset owns its
// fields; a TField* is valid while its dataset stays open. GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Classes.h"
#include "pdx/schema.h"

class TDataSet;

// Days since 1899-12-30, the fraction is the time of day.
using TDateTime = double;

enum TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
};

enum TAlignment { taLeftJustify, taRightJustify, taCenter };

class TField : public TComponent {
 public:
  ~TField() override;

  const std::string& FieldName() const { return fieldName_; }
  TFieldType DataType() const { return dataType_; }
  // 1-based position in the table; Index() is 0-based in Fields.
  int FieldNo() const { return index_ + 1; }
  int Index() const { return index_; }
  TDataSet* DataSet() const { return dataSet_; }
  const pdx::FieldDesc& Desc() const { return desc_; }

  // The grid's column title; the field name unless set.
  const std::string& DisplayLabel() const { return displayLabel_; }
  void SetDisplayLabel(const std::string& label) { displayLabel_ = label; }
  // Characters the grid makes room for.
  int DisplayWidth() const { return displayWidth_; }
  void SetDisplayWidth(int width) { displayWidth_ = width; }
  bool Visible() const { return visible_; }
  void SetVisible(bool value) { visible_ = value; }
  TAlignment Alignment() const { return alignment_; }
  // Text fields: the maximum length in bytes; BCD: decimal places; blobs:
  // the leader size; others 0.
  int Size() const { return size_; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  // Posting a record with this field blank fails.
  bool Required() const { return required_; }
  void SetRequired(bool value) { required_ = value; }
  bool IsBlob() const;

  // Writable now: the field is not read-only and the dataset can be modified.
  bool CanModify() const;
  bool IsNull() const;

  // Conversions; a value the type cannot take raises EDatabaseError, and a
  // field that cannot be modified raises "Field '%s' cannot be modified".
  virtual std::string AsString() const;
  virtual void SetAsString(const std::string& value);
  virtual int32_t AsInteger() const;
  virtual void SetAsInteger(int32_t value);
  virtual double AsFloat() const;
  virtual void SetAsFloat(double value);
  virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool value);
  virtual TDateTime AsDateTime() const;
  virtual void SetAsDateTime(TDateTime value);
  // Makes the field blank.
  void Clear();

  // The text the grid shows for the field.
  virtual std::string DisplayText() const;
  // The text the grid's cell editor starts with, and how its text comes
  // back: an empty text makes the field blank; text that is no valid value
  // raises EDatabaseError ("'abc' is not a valid integer value").
  virtual std::string Text() const;
  virtual void SetText(const std::string& text);

 protected:
  TField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc, TFieldType type);

  // The stored bytes of this field in the active record (desc_.size bytes).
  const uint8_t* Data() const;
  // Checks that the field may be written now and gives its bytes in the
  // edit buffer; call Changed() after writing them.
  uint8_t* BeginWrite();
  void Changed();
  // The dataset's code page conversions, raising EDatabaseError on failure.
  std::string ToUtf8(const std::string& bytes) const;
  std::string FromUtf8(const std::string& text) const;
  [[noreturn]] void ConversionError(const char* typeName) const;
  void SetAlignment(TAlignment a) { alignment_ = a; }

  TDataSet* dataSet_;
  int index_;
  pdx::FieldDesc desc_;

 private:
  friend class TDataSet;
  std::string fieldName_;
  TFieldType dataType_;
  std::string displayLabel_;
  int displayWidth_ = 10;
  int size_ = 0;
  bool visible_ = true;
  bool readOnly_ = false;
  bool required_ = false;
  TAlignment alignment_ = taLeftJustify;
};

class TStringField : public TField {
 public:
  TStringField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  // The decimal digits of the value, cut to the field size.
  void SetAsInteger(int32_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
};

// Integer-valued fields: 16-bit, 32-bit and auto-increment.
class TNumericIntField : public TField {
 public:
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;

 protected:
  TNumericIntField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc, TFieldType type);
};

class TSmallintField : public TNumericIntField {
 public:
  TSmallintField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
  // Outside -32768..32767: "%g is not a valid value for field '%s'. The
  // allowed range is %g to %g".
  void SetAsInteger(int32_t value) override;
};

class TIntegerField : public TNumericIntField {
 public:
  TIntegerField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
  void SetAsInteger(int32_t value) override;

 protected:
  TIntegerField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc, TFieldType type);
};

class TAutoIncField : public TIntegerField {
 public:
  TAutoIncField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
};

// Floating-point fields: number and money share the stored form.
class TFloatField : public TField {
 public:
  TFloatField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  std::string DisplayText() const override;

 protected:
  TFloatField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc, TFieldType type);
};

class TCurrencyField : public TFloatField {
 public:
  TCurrencyField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
  std::string DisplayText() const override;
};

// Binary-coded decimal: 32 digits, Size() of them after the point.
class TBCDField : public TField {
 public:
  TBCDField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
};

class TBooleanField : public TField {
 public:
  TBooleanField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
};

// Date, time and timestamp fields.
class TDateTimeField : public TField {
 public:
  TDateTimeField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  TDateTime AsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;

 protected:
  TDateTimeField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc, TFieldType type);
};

class TDateField : public TDateTimeField {
 public:
  TDateField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
};

class TTimeField : public TDateTimeField {
 public:
  TTimeField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
};

// Fixed-size raw bytes; shown and edited as hexadecimal text.
class TBytesField : public TField {
 public:
  TBytesField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::vector<uint8_t> AsBytes() const;
  void SetAsBytes(const std::vector<uint8_t>& value);
};

// BLOb fields: contents read from the engine on demand. Not editable as
// text in the grid (Text/SetText refuse); AsString/SetAsString carry the raw
// contents (memo: text in the table's code page, converted).
class TBlobField : public TField {
 public:
  TBlobField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  std::vector<uint8_t> AsBytes() const;
  void SetAsBytes(const std::vector<uint8_t>& value);
  std::string DisplayText() const override;
  std::string Text() const override;
  void SetText(const std::string& text) override;

 protected:
  TBlobField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc, TFieldType type);
};

class TMemoField : public TBlobField {
 public:
  TMemoField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
};

class TGraphicField : public TBlobField {
 public:
  TGraphicField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc);
};
