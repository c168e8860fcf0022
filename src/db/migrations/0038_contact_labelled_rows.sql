-- A Google pass compares the labels of the rows that hold some with the server's groups on every pass: this index
-- finds them without reading every row of the book.
CREATE INDEX IF NOT EXISTS idx_raw_contacts_labelled ON raw_contacts(address_book_id)
  WHERE categories IS NOT NULL AND deleted = 0;
