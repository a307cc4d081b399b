CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
  INSERT INTO item(name, price) SELECT printf('item %04d', i), i * 0.25 FROM n;
CREATE INDEX item_price ON item(price);
UPDATE item SET price = price * 2 WHERE id % 3 = 0;
DELETE FROM item WHERE id % 7 = 0;
SELECT count(*), round(sum(price), 2), min(name), max(name) FROM item;
SELECT name, price FROM item WHERE price BETWEEN 100 AND 101 ORDER BY price, name;
