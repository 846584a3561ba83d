-- Merchants for load and fault runs (scripts/chaos, scripts/soak, scripts/two-instances): the
-- demo merchant's material with limits no run reaches, so every answer but a fault's is a success.
SET NAMES utf8mb4;
DELETE FROM `limit` WHERE mch_id = 'load01';
INSERT INTO `limit` (mch_id, conf) VALUES ('load01', '{"client_daily_ad": 100000000, "client_daily_ad_app": 100000000, "daily_ad": 100000000, "daily_ad_app": 100000000, "vip_daily_ad": 100000000, "allshare_timeline_prob": 30, "level_fission": {"1": {"min": 0, "max": 1000000000}}, "ad_channel_appid": {"1001": ["2001", "2002"]}, "mini_game_share_show_normal": 100000000, "app_share_show_normal": 100000000}');
DELETE FROM func WHERE mch_id = 'load01';
INSERT INTO func (mch_id, tag, conf) VALUES
  ('load01', 'signin', '{"tag": "signin", "allow_action_type": 7, "daily_limit": 100000000, "daily_limit_vip": 100000000, "platform": 3, "start_prob": 100}'),
  ('load01', 'm-signin', '{"tag": "m-signin", "allow_action_type": 7, "daily_limit": 100000000, "daily_limit_vip": 100000000, "platform": 3, "start_prob": 100}');
DELETE a FROM share_access a JOIN share_relation r ON a.relation_id = r.id WHERE r.mch_id = 'load01';
DELETE FROM share_relation WHERE mch_id = 'load01';
DELETE FROM share_content WHERE mch_id = 'load01';
INSERT INTO share_content (id, mch_id, title, text, icon, pic, url, status, type) VALUES
  (9710, 'load01', '{city}的朋友都在玩', '{city}的朋友都在玩，快来一起签到', '', 'https://cdn.example.com/pic1.png', 'https://{domain}/play?app={app_id}&ch={channel_id}&u={user_id}', 1, 1);
INSERT INTO share_relation (id, mch_id, tag, app_id, channel_id, region, rel_type, status) VALUES
  (9610, 'load01', 'signin', '', '', 0, 0, 1), (9611, 'load01', 'm-signin', '', '', 0, 0, 1);
INSERT INTO share_access (relation_id, content_id, weight) VALUES (9610, 9710, 1), (9611, 9710, 1);
DELETE FROM domain WHERE mch_id = 'load01';
INSERT INTO domain (mch_id, url, region, app_id, channel_id, type, used, status) VALUES
  ('load01', 'a.load.test', 0, '', '', 0, 1, 1), ('load01', 'b.load.test', 0, '', '', 0, 1, 1);
DELETE FROM `limit` WHERE mch_id = 'load02';
INSERT INTO `limit` (mch_id, conf) VALUES ('load02', '{"client_daily_ad": 100000000, "client_daily_ad_app": 100000000, "daily_ad": 100000000, "daily_ad_app": 100000000, "vip_daily_ad": 100000000, "allshare_timeline_prob": 30, "level_fission": {"1": {"min": 0, "max": 1000000000}}, "ad_channel_appid": {"1001": ["2001", "2002"]}, "mini_game_share_show_normal": 100000000, "app_share_show_normal": 100000000}');
DELETE FROM func WHERE mch_id = 'load02';
INSERT INTO func (mch_id, tag, conf) VALUES
  ('load02', 'signin', '{"tag": "signin", "allow_action_type": 7, "daily_limit": 100000000, "daily_limit_vip": 100000000, "platform": 3, "start_prob": 100}'),
  ('load02', 'm-signin', '{"tag": "m-signin", "allow_action_type": 7, "daily_limit": 100000000, "daily_limit_vip": 100000000, "platform": 3, "start_prob": 100}');
DELETE a FROM share_access a JOIN share_relation r ON a.relation_id = r.id WHERE r.mch_id = 'load02';
DELETE FROM share_relation WHERE mch_id = 'load02';
DELETE FROM share_content WHERE mch_id = 'load02';
INSERT INTO share_content (id, mch_id, title, text, icon, pic, url, status, type) VALUES
  (9720, 'load02', '{city}的朋友都在玩', '{city}的朋友都在玩，快来一起签到', '', 'https://cdn.example.com/pic1.png', 'https://{domain}/play?app={app_id}&ch={channel_id}&u={user_id}', 1, 1);
INSERT INTO share_relation (id, mch_id, tag, app_id, channel_id, region, rel_type, status) VALUES
  (9620, 'load02', 'signin', '', '', 0, 0, 1), (9621, 'load02', 'm-signin', '', '', 0, 0, 1);
INSERT INTO share_access (relation_id, content_id, weight) VALUES (9620, 9720, 1), (9621, 9720, 1);
DELETE FROM domain WHERE mch_id = 'load02';
INSERT INTO domain (mch_id, url, region, app_id, channel_id, type, used, status) VALUES
  ('load02', 'a.load.test', 0, '', '', 0, 1, 1), ('load02', 'b.load.test', 0, '', '', 0, 1, 1);
DELETE FROM `limit` WHERE mch_id = 'load03';
INSERT INTO `limit` (mch_id, conf) VALUES ('load03', '{"client_daily_ad": 100000000, "client_daily_ad_app": 100000000, "daily_ad": 100000000, "daily_ad_app": 100000000, "vip_daily_ad": 100000000, "allshare_timeline_prob": 30, "level_fission": {"1": {"min": 0, "max": 1000000000}}, "ad_channel_appid": {"1001": ["2001", "2002"]}, "mini_game_share_show_normal": 100000000, "app_share_show_normal": 100000000}');
DELETE FROM func WHERE mch_id = 'load03';
INSERT INTO func (mch_id, tag, conf) VALUES
  ('load03', 'signin', '{"tag": "signin", "allow_action_type": 7, "daily_limit": 100000000, "daily_limit_vip": 100000000, "platform": 3, "start_prob": 100}'),
  ('load03', 'm-signin', '{"tag": "m-signin", "allow_action_type": 7, "daily_limit": 100000000, "daily_limit_vip": 100000000, "platform": 3, "start_prob": 100}');
DELETE a FROM share_access a JOIN share_relation r ON a.relation_id = r.id WHERE r.mch_id = 'load03';
DELETE FROM share_relation WHERE mch_id = 'load03';
DELETE FROM share_content WHERE mch_id = 'load03';
INSERT INTO share_content (id, mch_id, title, text, icon, pic, url, status, type) VALUES
  (9730, 'load03', '{city}的朋友都在玩', '{city}的朋友都在玩，快来一起签到', '', 'https://cdn.example.com/pic1.png', 'https://{domain}/play?app={app_id}&ch={channel_id}&u={user_id}', 1, 1);
INSERT INTO share_relation (id, mch_id, tag, app_id, channel_id, region, rel_type, status) VALUES
  (9630, 'load03', 'signin', '', '', 0, 0, 1), (9631, 'load03', 'm-signin', '', '', 0, 0, 1);
INSERT INTO share_access (relation_id, content_id, weight) VALUES (9630, 9730, 1), (9631, 9730, 1);
DELETE FROM domain WHERE mch_id = 'load03';
INSERT INTO domain (mch_id, url, region, app_id, channel_id, type, used, status) VALUES
  ('load03', 'a.load.test', 0, '', '', 0, 1, 1), ('load03', 'b.load.test', 0, '', '', 0, 1, 1);
DELETE FROM `limit` WHERE mch_id = 'load04';
INSERT INTO `limit` (mch_id, conf) VALUES ('load04', '{"client_daily_ad": 100000000, "client_daily_ad_app": 100000000, "daily_ad": 100000000, "daily_ad_app": 100000000, "vip_daily_ad": 100000000, "allshare_timeline_prob": 30, "level_fission": {"1": {"min": 0, "max": 1000000000}}, "ad_channel_appid": {"1001": ["2001", "2002"]}, "mini_game_share_show_normal": 100000000, "app_share_show_normal": 100000000}');
DELETE FROM func WHERE mch_id = 'load04';
INSERT INTO func (mch_id, tag, conf) VALUES
  ('load04', 'signin', '{"tag": "signin", "allow_action_type": 7, "daily_limit": 100000000, "daily_limit_vip": 100000000, "platform": 3, "start_prob": 100}'),
  ('load04', 'm-signin', '{"tag": "m-signin", "allow_action_type": 7, "daily_limit": 100000000, "daily_limit_vip": 100000000, "platform": 3, "start_prob": 100}');
DELETE a FROM share_access a JOIN share_relation r ON a.relation_id = r.id WHERE r.mch_id = 'load04';
DELETE FROM share_relation WHERE mch_id = 'load04';
DELETE FROM share_content WHERE mch_id = 'load04';
INSERT INTO share_content (id, mch_id, title, text, icon, pic, url, status, type) VALUES
  (9740, 'load04', '{city}的朋友都在玩', '{city}的朋友都在玩，快来一起签到', '', 'https://cdn.example.com/pic1.png', 'https://{domain}/play?app={app_id}&ch={channel_id}&u={user_id}', 1, 1);
INSERT INTO share_relation (id, mch_id, tag, app_id, channel_id, region, rel_type, status) VALUES
  (9640, 'load04', 'signin', '', '', 0, 0, 1), (9641, 'load04', 'm-signin', '', '', 0, 0, 1);
INSERT INTO share_access (relation_id, content_id, weight) VALUES (9640, 9740, 1), (9641, 9740, 1);
DELETE FROM domain WHERE mch_id = 'load04';
INSERT INTO domain (mch_id, url, region, app_id, channel_id, type, used, status) VALUES
  ('load04', 'a.load.test', 0, '', '', 0, 1, 1), ('load04', 'b.load.test', 0, '', '', 0, 1, 1);
