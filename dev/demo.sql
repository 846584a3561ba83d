-- Demo data for the dev stack (scripts/run) and the share-material tests: one merchant, m001,
-- with a limit, a few function points, contents, landing domains, a WeChat app id and the
-- region names of a handful of places.
SET NAMES utf8mb4;

INSERT INTO province (province_id, name) VALUES
  (110000, '北京市'), (440000, '广东省'), (650000, '新疆维吾尔自治区'), (150000, '内蒙古自治区'),
  (810000, '香港特别行政区')
ON DUPLICATE KEY UPDATE name = VALUES(name);

INSERT INTO city (city_id, name) VALUES
  (110100, '北京市'), (440300, '深圳市'), (440100, '广州市'), (650100, '乌鲁木齐市'),
  (469000, '省直辖县级行政区划')
ON DUPLICATE KEY UPDATE name = VALUES(name);

INSERT INTO area (area_id, name) VALUES
  (110101, '东城区'), (110105, '朝阳区'), (440301, '市辖区'), (440305, '南山区'),
  (440106, '天河区'), (650102, '天山区'), (469005, '文昌市')
ON DUPLICATE KEY UPDATE name = VALUES(name);

DELETE FROM `limit` WHERE mch_id = 'm001';
INSERT INTO `limit` (mch_id, conf) VALUES ('m001', '{
  "client_daily_ad": 10, "client_daily_ad_app": 12, "daily_ad": 10, "daily_ad_app": 12, "vip_daily_ad": 20,
  "daily_success_share_threshold": 0, "allshare_timeline_prob": 30,
  "level_fission": {"1": {"min": 0, "max": 5}, "2": {"min": 6, "max": 10}},
  "reject_msg": ["分享失败，请换个群试试", "请分享到不同的群"],
  "ad_channel_appid": {"1001": ["2001", "2002"]},
  "mini_game_share_show_normal": 5, "app_share_show_normal": 5
}');

DELETE FROM func WHERE mch_id = 'm001';
INSERT INTO func (mch_id, tag, conf) VALUES
  ('m001', 'signin', '{"tag": "signin", "allow_action_type": 7, "daily_limit": 5, "daily_limit_vip": 8, "platform": 3, "start_prob": 100, "is_award": true}'),
  ('m001', 'm-signin', '{"tag": "m-signin", "allow_action_type": 6, "daily_limit": 5, "platform": 3, "start_prob": 100}'),
  ('m001', 'relive', '{"tag": "relive", "allow_action_type": 3, "daily_limit": 3, "platform": 3, "start_prob": 60, "prob_step": 20, "reject_limit": {"min": 1, "max": 3}}'),
  ('m001', 'video', '{"tag": "video", "allow_action_type": 4, "daily_limit": 10, "daily_limit_vip": 20, "platform": 3, "is_award": true, "is_award_ad": true}'),
  ('m001', 'invite', '{"tag": "invite", "allow_action_type": 8, "platform": 3}');

DELETE a FROM share_access a JOIN share_relation r ON a.relation_id = r.id WHERE r.mch_id = 'm001';
DELETE FROM share_relation WHERE mch_id = 'm001';
DELETE FROM share_content WHERE mch_id = 'm001';
INSERT INTO share_content (id, mch_id, title, text, icon, pic, url, status, type) VALUES
  (9001, 'm001', '{city}的朋友都在玩', '{city}的朋友都在玩，快来一起签到', 'https://cdn.example.com/icon_*.png', 'https://cdn.example.com/pic1.png', 'https', 1, 1),
  (9002, 'm001', '来{province}打牌', '{province}最火的牌局，就等你了', '', 'https://cdn.example.com/pic_*.png', 'https://{domain}/play?app={app_id}&ch={channel_id}&u={user_id}', 1, 1),
  (9003, 'm001', '{city}{area}的好友邀请你', '一起来玩', 'https://cdn.example.com/icon_*.png', 'https://cdn.example.com/card.png', 'https://{domain}/invite?u={user_id}', 1, 3);
INSERT INTO share_relation (id, mch_id, tag, app_id, channel_id, region, rel_type, status) VALUES
  (9101, 'm001', 'signin', '', '', 0, 0, 1),
  (9102, 'm001', 'm-signin', '', '', 0, 0, 1),
  (9103, 'm001', 'relive', '', '', 0, 0, 1),
  (9104, 'm001', 'invite', '', '', 0, 0, 1);
INSERT INTO share_access (relation_id, content_id, weight) VALUES
  (9101, 9001, 2), (9101, 9002, 1), (9102, 9001, 1), (9103, 9002, 1), (9104, 9003, 1);

DELETE FROM domain WHERE mch_id = 'm001';
INSERT INTO domain (mch_id, url, region, app_id, channel_id, type, used, status) VALUES
  ('m001', 'a.share-demo.test', 0, '', '', 0, 1, 1),
  ('m001', 'b.share-demo.test', 0, '', '', 0, 1, 1),
  ('m001', 'c.share-demo.test', 0, '', '', 0, 1, 1);

DELETE a FROM wechat_access a JOIN wechat_relation r ON a.relation_id = r.id WHERE r.app_id = '2001';
DELETE FROM wechat_relation WHERE app_id = '2001';
DELETE FROM wechat_appid WHERE mch_id = 'm001';
INSERT INTO wechat_relation (id, app_id, channel_id, status) VALUES (9201, '2001', '1001', 1);
INSERT INTO wechat_access (relation_id, wechat_appid, status) VALUES (9201, 'wx0123456789abcdef', 1);
INSERT INTO wechat_appid (mch_id, wechat_app_id, status) VALUES ('m001', 'wx0123456789abcdef', 1);

-- Function awards: a share at signin grants 100 beans (prop 15) to m001's players, and m002
-- (which grants awards on every successful report) gives more on later shares of the day.
--   sharectl call ... share.ShareAwards '{"open_id":"12345","mch_id":"m001","func":"signin","share_type":"share","times":1}'
DELETE FROM func_award WHERE mch_id IN ('m001', 'm002') AND func = 'signin';
INSERT INTO func_award (func, mch_id, awards, limit_num, awards_type, remark) VALUES
  ('signin', 'm001', '{"15":100}', 0, 0, 'demo: 100 beans per signin share'),
  ('signin', 'm002', '{"1":{"15":100},"2":{"15":200},"3":{"15":300,"14":1}}', 3, 1, 'demo: more beans on later shares');
