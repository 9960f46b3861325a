import '@fontsource/eb-garamond/400.css';
import '@fontsource/eb-garamond/400-italic.css';
import '@fontsource/eb-garamond/500.css';
import '@fontsource/im-fell-english-sc/400.css';
import './styles/app.css';
import './shop/shop.css';
import './pages/pages.css';
import './phones/phones.css';
import { start } from './frame/start';

start();
